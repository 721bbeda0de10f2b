// The debug API tests' HTTP client.
#include "support/debug_request.hpp"

namespace velmora_flasher::testing {
namespace {

// Performs one HTTP request with libcurl and gathers the transfer's result, status, body and
// content type in one reply. While curl_easy_perform runs, curl hands each received piece to
// collect, which appends it to the reply's body; returning any other count than it was given would
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

DebugReply debug_request(int port, const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::optional<std::string>& body) {
  CURL* curl = curl_easy_init();
  DebugReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets the body hold zero bytes; curl keeps only the pointer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The pointer belongs to the handle, so the text is copied before cleanup; it is null without a
  // Content-Type header.
  if (type) reply.content_type = type;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace velmora_flasher::testing
