/*
 * Answers hub requests from memory, so that downloads can be tested without a network. Tests fill
 * a table of revisions keyed "repo@revision", and fetch records each URL and routes it to a
 * listing, a file lookup or a blob. A file lookup replies with a redirect to a blob address made
 * from the file's key, and the blob route finds the content by computing the same tags again. One
 * mutex guards the table and the URL list; the three route handlers take no lock themselves and
 * rely on fetch holding it.
 */
#include "training/tests/support/hub_stub.h"

#include <functional>

namespace ploven::training::testing {

namespace hub = model_cache::hub;

namespace {

// Delivers the body as one chunk and then reports the end. An empty body still gives one empty
// chunk first.
class WholeBody final : public hub::BodyReader {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  rt::Task<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return body_;
  }

 private:
  std::string body_;
  bool done_ = false;
};

hub::FetchResponse reply(std::uint16_t status, hub::Headers headers = {}, std::string body = {}) {
  hub::FetchResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::make_unique<WholeBody>(std::move(body));
  return response;
}

// Depends on the key alone, not on the content, so replacing a file's content keeps its tag.
// std::hash is stable only within one run of the program, which is enough here.
std::string etag_of(const std::string& key) { return "etag-" + std::to_string(std::hash<std::string>{}(key)); }

}  // namespace

void HubStub::add_file(const std::string& repo, const std::string& revision, const std::string& filename,
                       std::string content) {
  std::lock_guard lock(mutex_);
  revisions_[repo + "@" + revision].files[filename] = std::move(content);
}

void HubStub::list_only(const std::string& repo, const std::string& revision, const std::string& filename) {
  std::lock_guard lock(mutex_);
  // An entry without content appears in the listing, but its download gets a 404. It also replaces
  // content added earlier under the same name.
  revisions_[repo + "@" + revision].files[filename] = std::nullopt;
}

void HubStub::set_listing_body(const std::string& repo, const std::string& revision, std::string body) {
  std::lock_guard lock(mutex_);
  revisions_[repo + "@" + revision].listing_body = std::move(body);
}

std::vector<std::string> HubStub::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

rt::Task<hub::FetchResponse> HubStub::fetch(hub::FetchRequest request) {
  std::lock_guard lock(mutex_);
  // Recorded before any routing, so requests that end in a 404 are seen by the tests too.
  urls_.push_back(request.url);
  const std::string root = std::string(kEndpoint) + "/";
  if (request.url.rfind(root, 0) != 0) co_return reply(404);
  const std::string rest = request.url.substr(root.size());
  const std::string api = "api/models/";
  if (rest.rfind(api, 0) == 0) co_return listing(rest.substr(api.size()));
  const std::string blob_route = "blob/";
  if (rest.rfind(blob_route, 0) == 0) co_return blob(rest.substr(blob_route.size()), request);
  co_return resolve(rest);
}

hub::FetchResponse HubStub::listing(const std::string& tail) const {
  const auto marker = tail.find("/revision/");
  if (marker == std::string::npos) return reply(404);
  // 10 is the length of "/revision/". The tail "org/m/revision/v2" becomes the key "org/m@v2".
  const auto found = revisions_.find(tail.substr(0, marker) + "@" + tail.substr(marker + 10));
  // The forced status comes first, so it wins over both an unknown repository and a body set by
  // the test.
  if (listing_status != 200) return reply(listing_status, {}, "{\"error\":\"nope\"}");
  if (found == revisions_.end()) return reply(404, {}, "{\"error\":\"Repository not found\"}");
  if (found->second.listing_body) return reply(200, {}, *found->second.listing_body);
  std::string body = "{\"id\":\"x\",\"sha\":\"0123456789abcdef0123456789abcdef01234567\",\"siblings\":[";
  bool first = true;
  for (const auto& [name, content] : found->second.files) {
    body += std::string(first ? "" : ",") + "{\"rfilename\":\"" + name + "\"}";
    first = false;
  }
  return reply(200, {}, body + "]}");
}

hub::FetchResponse HubStub::blob(const std::string& etag, const hub::FetchRequest& request) const {
  for (const auto& [key, revision] : revisions_) {
    for (const auto& [name, content] : revision.files) {
      if (!content || etag_of(key + "/" + name) != etag) continue;
      std::uint64_t first = 0, last = content->empty() ? 0 : content->size() - 1;
      std::uint16_t status = 200;
      hub::Headers headers;
      // Expects the form "bytes=first-last" with both ends given; substr(6) drops "bytes=". Both
      // ends are inclusive, and the last is cut to the content: for 5 bytes, "bytes=2-9" gives
      // 2-4/5, which is 3 bytes.
      if (auto range = hub::header_value(request.headers, "range")) {
        const std::string text(range->substr(6));
        first = std::stoull(text.substr(0, text.find('-')));
        last = std::min<std::uint64_t>(std::stoull(text.substr(text.find('-') + 1)), content->size() - 1);
        status = 206;
        headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(content->size()));
      }
      return reply(status, std::move(headers), content->empty() ? "" : content->substr(first, last - first + 1));
    }
  }
  return reply(404);
}

hub::FetchResponse HubStub::resolve(const std::string& rest) const {
  const auto marker = rest.find("/resolve/");
  if (marker == std::string::npos) return reply(404);
  const std::string repo = rest.substr(0, marker);
  const std::string tail = rest.substr(marker + 9);
  // The first slash ends the revision, so the file name may contain folders: "v2/sub/a.bin" is
  // revision "v2" and file "sub/a.bin".
  const auto slash = tail.find('/');
  const std::string revision = tail.substr(0, slash);
  const std::string filename = tail.substr(slash + 1);
  const std::string key = repo + "@" + revision;
  const auto found = revisions_.find(key);
  // The error code header tells an unknown revision from an unknown file, since both are a 404.
  if (found == revisions_.end()) return reply(404, {{"x-error-code", "RevisionNotFound"}}, "Revision not found");
  const auto file = found->second.files.find(filename);
  if (file == found->second.files.end() || !file->second) {
    return reply(404, {{"x-error-code", "EntryNotFound"}}, "Entry not found");
  }
  // Must be built from exactly the key that blob() puts together, or the redirect would lead
  // nowhere.
  const std::string etag = etag_of(key + "/" + filename);
  return reply(302, {{"location", std::string(kEndpoint) + "/blob/" + etag},
                     {"x-linked-etag", "\"" + etag + "\""},
                     {"x-linked-size", std::to_string(file->second->size())},
                     {"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"}});
}

}  // namespace ploven::training::testing
