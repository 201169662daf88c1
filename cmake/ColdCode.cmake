# Code off the hot paths (start-up, configuration, identity, host facts, logging,
# timers) is built for size in the optimised builds: a running host keeps the
# pages of code it ran once mapped, and -O3's inlining makes such code two to
# three times larger for no gain. The message path (codec, ciphers, strings, the
# session loop) keeps the build type's flags.
function(tarvo_build_for_size)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-Os>")
endfunction()
