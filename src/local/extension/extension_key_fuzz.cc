// A key file may be anything left on disk; reading it must answer, never crash, and an accepted
// key must be RSA and give a 32-letter ID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/extension/extension_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = kolm::local::PrivateKeyFromPEM(text);
  if (!key.ok()) return 0;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) std::abort();
  auto der = kolm::local::PublicKeyDER(key->get());
  if (der.ok() && kolm::local::ExtensionID(*der).size() != 32) std::abort();
  return 0;
}
