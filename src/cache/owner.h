// cache/owner.h — whose cached rows a sign-in may send: the signed-in user an access token names;
// any thread, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velgrove::cache {

// The subject ("sub") of an access token (a JSON Web Token: header.payload.signature, the payload
// base64url JSON), or nullopt when it is not one or names nobody. The signature is not checked: the
// answer only picks which of the member's own cached rows go out with that token, and the backend
// checks the token itself.
std::optional<std::string> token_member(std::string_view token);
std::optional<std::string> token_member(const std::optional<std::string>& token);

}  // namespace velgrove::cache
