#include "basic_auth.hpp"

#include <cstring>

#include <crypt.h>

#include <gnutls/crypto.h>

namespace tarvina {

namespace {

// Past this many, the cache starts afresh rather than grow without bound.
constexpr std::size_t CACHE_LIMIT = 1024;

Digest digest(std::string_view user, std::string_view password, std::string_view hash) {
    std::string text;
    for (const auto part : {user, password, hash}) {
        text += std::to_string(part.size());  // lengths first: no two triples read alike
        text += ':';
        text += part;
    }
    Digest out{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out.data());
    gnutls_memset(text.data(), 0, text.size());
    return out;
}

bool bcrypt_matches(std::string_view password, const std::string& hash) {
    crypt_data data{};
    const std::string plain(password);
    const char* result = crypt_rn(plain.c_str(), hash.c_str(), &data, sizeof data);
    if (result == nullptr || hash.size() != std::strlen(result)) return false;
    // Constant time: a mismatch must not say how much of the hash was right.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < hash.size(); ++i) differ |= static_cast<unsigned char>(result[i] ^ hash[i]);
    return differ == 0;
}

}  // namespace

bool password_matches(PasswordCache& cache, const std::map<std::string, std::string>& users, std::string_view user,
                      std::string_view password) {
    if (users.empty()) return false;
    const auto found = users.find(std::string(user));
    if (found == users.end()) {
        bcrypt_matches(password, users.begin()->second);  // the same work as for a known user
        return false;
    }
    const Digest key = digest(user, password, found->second);
    {
        const std::lock_guard lock(cache.mutex);
        if (cache.verified.contains(key)) return true;
    }
    if (!bcrypt_matches(password, found->second)) return false;
    const std::lock_guard lock(cache.mutex);
    if (cache.verified.size() >= CACHE_LIMIT) cache.verified.clear();
    cache.verified.insert(key);
    return true;
}

}  // namespace tarvina
