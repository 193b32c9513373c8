// 1,000 sequential engine_post calls against a local server, and the same
// 1,000 requests through libcurl's easy interface with a new connection
// each, in alternating rounds; prints the medians, their spread and ratio.
//
// Usage: bench_engine_client [rounds] [requests per round]   (at least five rounds)
#include "bench/common/row.hpp"
#include "engine_client.hpp"
#include "support/raw_server.hpp"

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// libcurl may hand over a body in several pieces, so each is appended; returning anything but the
// full byte count makes libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_from(argc > 1 ? argv[1] : nullptr, 9);
    const int requests = argc > 2 ? std::atoi(argv[2]) : 1000;

    std::string reply;
    // The handler holds reply by reference because its text needs the port, which is known only
    // once the server exists; reply must be filled before the first request and outlive the
    // server's use of it.
    RawServer server([&reply](RawConnection& c) {
        c.read_request();
        c.send(reply);
    });
    const std::string body = R"({"url":"http://127.0.0.1:)" + std::to_string(server.port()) + R"(/?token=w1"})";
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
    const boost::urls::url base(boost::urls::parse_uri(server.base_url()).value());
    const std::string url = server.base_url() + "/api/auth/window";

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Authorization: Bearer b1");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Connection: close");
    headers = curl_slist_append(headers, "Accept:");  // send no Accept header
    std::string received;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting the body also makes the request a POST. libcurl keeps the pointer without copying,
    // which suits a string literal.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    // This opens a new connection for each request, and the next option closes it afterwards, so
    // no connection is carried over.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);

    int failures = 0;
    auto run_engine_post = [&] {
        const auto t0 = clock_type::now();
        for (int i = 0; i < requests; ++i) {
            const auto r = main_::engine_post(base, "/api/auth/window", "b1", "{}");
            // Adds 0 or 1 per request; a missing result short-circuits before it is dereferenced.
            failures += !r || !r->contains("url");
        }
        // The mean of one round in microseconds: 250,000 µs over 1,000 requests gives 250.
        return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / requests;
    };
    auto run_curl = [&] {
        const auto t0 = clock_type::now();
        for (int i = 0; i < requests; ++i) {
            // collect only appends, so the previous reply must go first.
            received.clear();
            long status = 0;
            const CURLcode rc = curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // Parse the body too, as engine_post does.
            const auto json = nlohmann::json::parse(received, nullptr, false);
            // With exceptions off, a malformed body parses to a discarded value, for which
            // contains is false, so it counts as a failure instead of throwing.
            failures += rc != CURLE_OK || status != 200 || !json.contains("url");
        }
        return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / requests;
    };

    // The warm-up times are dropped, but its failures still count towards the exit status.
    run_engine_post();  // warm-up
    run_curl();
    bench::Series ours, theirs;
    bench::alternate(
        rounds, [&] { ours.add(run_engine_post()); }, [&] { theirs.add(run_curl()); });
    // libcurl does not copy the header list, so it is freed only after the last transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_global_cleanup();

    // Below 1 means engine_post was faster: 200 µs against 250 µs gives 0.80.
    const double ratio = ours.median() / theirs.median();
    std::printf("%d rounds of %d sequential requests, new connection each: median (lowest–highest)\n", rounds,
                requests);
    std::printf("engine_post      %s\n", bench::spread(ours, "%.1f us/request").c_str());
    std::printf("libcurl easy     %s\n", bench::spread(theirs, "%.1f us/request").c_str());
    std::printf("ratio engine_post/libcurl %.3f\n", ratio);
    std::printf("failed requests %d\n", failures);
    bench::row("engine client: " + std::to_string(requests) + " requests, new connection each",
               bench::spread(ours, "%.1f µs/request"), "libcurl " + bench::spread(theirs, "%.1f µs/request"), ratio,
               "—");
    return failures == 0 ? 0 : 1;
}
