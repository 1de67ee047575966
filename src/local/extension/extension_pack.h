// Packs the extension folder with a Chromium-family browser's own packer.
#pragma once

#include <string>

#include "base/error.h"

namespace kolm::local {

// Runs packer --pack-extension=DIR with the key file's key (PKCS #1 or #8 on disk) handed over
// as PKCS #8 through a pipe, and waits; the browser writes DIR.crx. No time limit: packing a small
// tree takes well under a second.
Status PackExtension(const std::string& packer, const std::string& dir, const std::string& key);

// The packer's output or error cut to its first 240 bytes, inside the German message.
std::string PackFailure(std::string text);

}  // namespace kolm::local
