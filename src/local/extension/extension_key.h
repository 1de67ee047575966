// The extension's signing key: kept as PKCS #8 PEM, and the extension ID derived from it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::local {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr char kUnreadableKey[] = "Der Extension-Schlüssel ist unlesbar.";

// The first PEM block of the file, as PKCS #1 RSA or else PKCS #8 (RSA only).
Result<Pkey> PrivateKeyFromPEM(std::string_view pem);
// A fresh 2048-bit RSA key as PKCS #8 PEM ("PRIVATE KEY").
Result<std::string> NewKeyPEM();
// The key as PKCS #8 PEM ("PRIVATE KEY"), the one form the browser's packer takes.
Result<std::string> Pkcs8PEM(EVP_PKEY* key);
// The DER SubjectPublicKeyInfo of the key's public half.
Result<std::string> PublicKeyDER(EVP_PKEY* key);
// The browser's extension ID: the first 16 bytes of SHA-256(der), each nibble as 'a' + n.
std::string ExtensionID(std::string_view public_der);

// Reads the key at path, or writes a new one (0600, folder 0755) when it is missing or unreadable.
Result<Pkey> EnsureExtensionKey(const std::string& path);
// The ID from the key file at path.
Result<std::string> ReadExtensionID(const std::string& path);

}  // namespace kolm::local
