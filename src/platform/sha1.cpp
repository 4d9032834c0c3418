#include "platform/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quelm::platform {

struct TSha1::Impl {
  struct Deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
};

TSha1::TSha1() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 is not available");
  }
}

TSha1::~TSha1() = default;

void TSha1::Update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx.get(), data, size); }

TSha1::TDigest TSha1::Finish() {
  TDigest digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

}  // namespace quelm::platform
