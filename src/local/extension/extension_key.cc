#include "local/extension/extension_key.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "base/files.h"

namespace kolm::local {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

std::string OpenSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

Pkey Decode(const std::string& der, const char* structure) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", structure, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1) return nullptr;
  return Pkey(key);
}

}  // namespace

Result<Pkey> PrivateKeyFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error(kUnreadableKey);
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (Pkey k = Decode(der, "type-specific")) return k;
  ERR_clear_error();
  // PKCS #8 of any algorithm first, so that a non-RSA key is told apart from garbage.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return Error(OpenSSLError("PKCS #8"));
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Error(OpenSSLError("PKCS #8"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error(kUnreadableKey);
  return key;
}

Result<std::string> NewKeyPEM() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1)
    return Error(OpenSSLError("RSA-Schlüssel"));
  Pkey key(raw);
  return Pkcs8PEM(key.get());
}

Result<std::string> Pkcs8PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Error(OpenSSLError("PKCS #8"));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<std::string> PublicKeyDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return Error(OpenSSLError("öffentlicher Schlüssel"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string ExtensionID(std::string_view public_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_der.data()), public_der.size(), digest);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xf));
  }
  return id;
}

Result<Pkey> EnsureExtensionKey(const std::string& path) {
  auto read = ReadWholeFile(path);
  if (read.ok() && !read->missing) {
    auto key = PrivateKeyFromPEM(read->contents);
    if (key.ok()) return key;
  }
  auto pem = NewKeyPEM();
  if (!pem.ok()) return pem.error();
  if (Status st = MakeDirs(DirName(path), 0755); !st.ok()) return st.error();
  // ReplaceFile writes 0600, the key file's mode.
  if (Status st = ReplaceFile(path, *pem, ".browser-extension-key."); !st.ok()) return st.error();
  return PrivateKeyFromPEM(*pem);
}

Result<std::string> ReadExtensionID(const std::string& path) {
  auto read = ReadWholeFile(path);
  if (!read.ok()) return read.error();
  if (read->missing) return Error(kUnreadableKey);
  auto key = PrivateKeyFromPEM(read->contents);
  if (!key.ok()) return key.error();
  auto der = PublicKeyDER(key->get());
  if (!der.ok()) return der.error();
  return ExtensionID(*der);
}

}  // namespace kolm::local
