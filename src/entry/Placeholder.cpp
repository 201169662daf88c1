// Exports stub entry points whose initialiser does nothing and returns 0.
extern "C" __attribute__((visibility("default"))) int InitNetWorkInterface() { return 0; }
extern "C" __attribute__((visibility("default"))) void UninitNetWorkInterface() {}
