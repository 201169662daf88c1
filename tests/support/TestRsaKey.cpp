/*
 * Wraps a CRsaKeyPair behind Impl, so code including TestRsaKey.h sees no OpenSSL types. Key
 * operations forward straight to that pair, while the two file exports take its PEM text through
 * one shared writer.
 */
#include "support/TestRsaKey.h"

#include <fstream>

#include "RsaKeyPair.h"

namespace tarvo_test {

namespace {

// Empty text is how the PEM exporters report failure, so it is refused before the open, which
// would truncate an existing file.
bool WriteText(const std::string& path, const std::string& text) {
    if (text.empty()) {
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushing first brings buffered write errors into the result.
    return static_cast<bool>(file.flush());
}

} // namespace

struct TestRsaKey::Impl {
    CRsaKeyPair key;
};

TestRsaKey::TestRsaKey(unsigned bits) : m_impl(std::make_unique<Impl>()) {
    m_impl->key.Generate(bits);
}

TestRsaKey::TestRsaKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

TestRsaKey::~TestRsaKey() = default;

std::unique_ptr<TestRsaKey> TestRsaKey::FromPrivateKeyPem(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    if (!impl->key.LoadPrivateKeyPem(path)) {
        return nullptr;
    }
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<TestRsaKey>(new TestRsaKey(std::move(impl)));
}

bool TestRsaKey::valid() const {
    return m_impl->key.valid();
}

unsigned TestRsaKey::bits() const {
    return m_impl->key.bits();
}

std::string TestRsaKey::PublicKeyPem() const {
    return m_impl->key.PublicKeyPem();
}

bool TestRsaKey::WritePublicKeyPem(const std::string& path) const {
    return WriteText(path, PublicKeyPem());
}

bool TestRsaKey::WritePrivateKeyPem(const std::string& path) const {
    return WriteText(path, m_impl->key.PrivateKeyPem());
}

bool TestRsaKey::OpenSealed(const Bytes& in, Bytes& out) const {
    return m_impl->key.OpenSealed(in, out);
}

bool TestRsaKey::SealForModule(const Bytes& in, Bytes& out) const {
    return m_impl->key.SealForModule(in, out);
}

} // namespace tarvo_test
