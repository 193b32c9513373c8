// The navigation filter reads URLs that page script chooses.
#include "check.hpp"
#include "engine_client.hpp"
#include "platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    // A strictly valid URL reads the same the web view's way.
    const auto strict = platform::parse_absolute_url(text);
    const auto url = platform::parse_web_url(text);
    if (strict) FUZZ_CHECK(url && url->buffer() == strict->buffer());
    if (!url) return 0;

    // What the web view's way reads is a strictly valid URL, and reading it
    // again changes nothing.
    const auto again = platform::parse_absolute_url(url->buffer());
    FUZZ_CHECK(again && again->buffer() == url->buffer());
    const auto twice = platform::parse_web_url(url->buffer());
    FUZZ_CHECK(twice && twice->buffer() == url->buffer());

    // Origins compare both ways, and only an address with a network scheme and
    // a host has one.
    const bool own_origin = main_::same_origin(*url, *again);
    FUZZ_CHECK(own_origin == main_::same_origin(*again, *url));
    if (own_origin) {
        const auto scheme = url->scheme_id();
        using boost::urls::scheme;
        FUZZ_CHECK(scheme == scheme::http || scheme == scheme::https || scheme == scheme::ws || scheme == scheme::wss ||
                   scheme == scheme::ftp);
        FUZZ_CHECK(url->has_authority() && !url->encoded_host().empty());
    }
    const bool has_token = main_::has_query_pair(*url, "token");
    FUZZ_CHECK(has_token == main_::query_value(*url, "token").has_value());

    boost::urls::url copy(*url);
    main_::append_query_pair(copy, "window", "settings");
    FUZZ_CHECK(main_::has_query_pair(copy, "window"));
    FUZZ_CHECK(main_::has_query_pair(copy, "token") == has_token);
    return 0;
}
