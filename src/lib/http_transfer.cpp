/*
 * Runs one blocking HTTP transfer on a libcurl easy handle and turns libcurl's header, body and
 * progress callbacks into calls on a sink. http_transfer sets the options, then curl_easy_perform
 * calls back into a Run that lives on the caller's stack. Header lines go through HttpHeadParser,
 * and the sink gets the final head once, ahead of the first body bytes. A sink call that answers
 * false or throws makes the callback report failure, which ends the transfer.
 */
#include "lib/http_transfer.hpp"

#include <strings.h>

#include <charconv>

#include "lib/curl_handles.hpp"

namespace vkcm {
namespace {

// Comparing the sizes first keeps strncasecmp inside both views, which need not end in a NUL.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The state of one running transfer, shared with libcurl's callbacks.
struct Run {
  CURL* easy = nullptr;
  HttpSink* sink = nullptr;
  HttpHeadParser parser;
  HttpOutcome outcome;
  bool head_delivered = false;

  // Tells the sink about the final head once; false ends the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    // Set before the sink is called, so a sink that refuses the head is not offered it a second
    // time.
    head_delivered = true;
    outcome.head_complete = true;
    if (!parser.complete()) {
      // A body without a head we could read: the status is libcurl's.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      outcome.head = parser.head();
      outcome.head.status = status;
    } else {
      outcome.head = parser.head();
    }
    // libcurl reports -1 when no length was announced; content_length then stays unset, while an
    // announced 0 is kept as 0.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) outcome.content_length = static_cast<std::uint64_t>(length);
    return call([&] { return sink->on_head(outcome.head, outcome.content_length); });
  }

  // Every sink call goes through here: an exception must not unwind through libcurl's C frames, so
  // it counts as an answer of false.
  template <typename F>
  bool call(F&& f) {
    bool go = false;
    try {
      go = f();
    } catch (...) {
      go = false;
    }
    if (!go) outcome.stopped = true;
    return go;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& r = *static_cast<Run*>(self);
    const size_t len = size * count;
    if (r.parser.complete()) return len;  // trailers
    switch (r.parser.feed(std::string_view(data, len))) {
      case HttpHeadParser::Line::Final:
        // Returning fewer bytes than were passed in makes libcurl abort the transfer with a write
        // error.
        if (!r.deliver_head()) return 0;
        break;
      case HttpHeadParser::Line::Redirect:
        r.outcome.redirected = true;
        break;
      case HttpHeadParser::Line::Head:
        break;
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& r = *static_cast<Run*>(self);
    const size_t len = size * count;
    // Usually the head went out from on_header already and this is a no-op; it matters when the
    // body starts before the parser completed a head.
    if (!r.deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (!r.call([&] { return r.sink->on_body(std::string_view(data, len)); })) return CURL_WRITEFUNC_ERROR;
    return len;
  }

  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& r = *static_cast<Run*>(self);
    // Any non-zero return makes libcurl abort the transfer.
    return r.call([&] { return r.sink->on_tick(); }) ? 0 : 1;
  }
};

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

HttpHeadParser::Line HttpHeadParser::feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Starting from an empty head drops the headers of an earlier 1xx or redirect answer, so they
  // cannot mix with the next one's.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404": a new response begins.
    head_ = HttpHead{};
    has_location_ = false;
    auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found" and code_end is 3, giving 404 and "Not
    // Found". For "HTTP/2 404" code_end is npos, so the whole rest is the code and the reason
    // stays empty. A code that is not a number leaves the status at 0.
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto code_end = rest.find(' ');
      std::string_view code = rest.substr(0, code_end);
      std::from_chars(code.data(), code.data() + code.size(), head_.status);
      if (code_end != std::string_view::npos) head_.reason = std::string(trim_http_space(rest.substr(code_end + 1)));
    }
    return Line::Head;
  }
  // The blank line ends a head. A 302 with a Location is a Redirect, a 304 without one is Final,
  // and a 100 or an unread status of 0 is just Head, so the parser waits for the next response.
  if (line.empty()) {
    const bool redirect = head_.status >= 300 && head_.status < 400 && has_location_;
    if (head_.status >= 200 && !redirect) {
      complete_ = true;
      return Line::Final;
    }
    return redirect ? Line::Redirect : Line::Head;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return Line::Head;
  std::string_view name = trim_http_space(line.substr(0, colon));
  std::string_view value = trim_http_space(line.substr(colon + 1));
  if (iequals(name, "location")) has_location_ = true;
  head_.headers.emplace_back(std::string(name), std::string(value));
  return Line::Head;
}

HttpOutcome http_transfer(const HttpClient& client, const HttpRequest& request, HttpSink& sink) {
  ensure_curl_global();
  Run run;
  run.sink = &sink;
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    run.outcome.code = CURLE_FAILED_INIT;
    run.outcome.error_text = "curl_easy_init failed";
    // The outcome is a member of run, not a local of its own, so it would be copied without the
    // explicit move.
    return std::move(run.outcome);
  }
  CURL* e = easy.get();
  run.easy = e;
  // Comes before the request's own options, since a later curl_easy_setopt replaces what the
  // client set.
  client.apply(e);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Otherwise a proxy's "200" answer to CONNECT would reach the parser and be taken for the final
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!request.protocols.empty()) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  if (!request.redirect_protocols.empty())
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  // The request's time-outs only fill in where the client has none; a client value above zero
  // wins.
  if (client.options().connect_timeout.count() <= 0 && request.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  if (client.options().stall_timeout.count() <= 0 && request.stall_timeout.count() > 0) {
    // Less than 1 byte per second over the whole stall time ends the transfer.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, request.receive_buffer);
  // An offset of 500 becomes "500-", from there to the end. Offset 0 sends no range at all, so the
  // request stays a plain one for the whole body.
  const std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : std::string();
  if (request.range_from && *request.range_from > 0) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Run::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &run);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Run::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &run);
  if (request.tick) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Run::on_tick);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &run);
  }

  CurlSlist headers;
  for (const auto& h : request.headers) {
    // On failure the append returns null and leaves the old list alone, so headers still owns and
    // frees it. On success next heads the whole list, old entries included; releasing first keeps
    // reset from freeing those entries.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) {
      run.outcome.code = CURLE_OUT_OF_MEMORY;
      run.outcome.error_text = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
      return std::move(run.outcome);
    }
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.post_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the request must stay unchanged until the transfer
    // ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  run.outcome.code = curl_easy_perform(e);
  // libcurl does not fill the error buffer for every failure; the generic text for the code stands
  // in then.
  if (run.outcome.code != CURLE_OK)
    run.outcome.error_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(run.outcome.code));
  if (!run.head_delivered) {
    // No final head reached the sink (a failed connection, or an answer
    // without a body that ended before its head did): libcurl's status.
    run.outcome.head = run.parser.head();
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A status the parser read itself is kept, such as the 302 of a redirect that failed to
    // continue.
    if (run.outcome.head.status == 0) run.outcome.head.status = status;
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) run.outcome.content_length = static_cast<std::uint64_t>(length);
  }
  return std::move(run.outcome);
}

}  // namespace vkcm
