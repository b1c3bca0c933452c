// Basic authentication against the bcrypt hashes of the web configuration.
// bcrypt is slow on purpose (tens of milliseconds), so a password once
// verified is remembered, by a digest, for the scrapes that follow.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tarvina {

using Digest = std::array<std::uint8_t, 32>;

/// Digests of (user, password, hash) triples that bcrypt has verified;
/// shared by the threads that answer requests.
struct PasswordCache {
    std::mutex mutex;
    std::set<Digest> verified;
};

/// Whether `password` is the password of `user` in `users` (user -> bcrypt
/// hash). An unknown user costs one bcrypt as a known one does, so the
/// time taken tells nothing of which users exist.
bool password_matches(PasswordCache& cache, const std::map<std::string, std::string>& users, std::string_view user,
                      std::string_view password);

}  // namespace tarvina
