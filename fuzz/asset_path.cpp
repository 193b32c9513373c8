// The private scheme's request paths come from pages.
#include <brotli/encode.h>

#include <string>
#include <vector>

#include "check.hpp"
#include "platform/assets.hpp"

namespace {
std::vector<unsigned char> compress(std::string_view bytes) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    // Going into the encoder this is the room in the buffer; coming back it is the number of bytes
    // written, which the resize below cuts the buffer to.
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
    out.resize(size);
    return out;
}

const platform::AssetTable& table() {
    // Built on the first call and kept until exit, so later inputs meet the same table. The
    // buffers are declared before the table and so are destroyed after it, which matters if it
    // refers to them.
    static const auto index = compress("<!doctype html><title>splash</title>");
    static const auto icon = compress("\x89PNG\r\n\x1a\n");
    static const auto nested = compress("body{}");
    static const platform::AssetTable t({{"/index.html", index}, {"/icon.png", icon}, {"/css/site.css", nested}});
    return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto asset = platform::resolve_asset(table(), fuzz::text(data, size));
    // A path that resolves to nothing is a normal outcome.
    if (!asset) return 0;
    // Whatever was asked, only an asset of the table comes back, whole.
    FUZZ_CHECK(table().contains(asset->key));
    FUZZ_CHECK(table().get(asset->key) == asset->bytes);
    FUZZ_CHECK(!asset->mime_type.empty());
    return 0;
}
