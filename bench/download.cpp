// The two ends of bench_download:
//   bench_download_tool serve <dir>           serves the files of <dir> on 127.0.0.1 and prints
//                                             the port; stops when standard input closes
//   bench_download_tool fetch <url> <sum-url> <folder>
//                                             downloads with the application's downloader
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "flasher_ops/download/download.hpp"
#include "flasher_ops/http_clients/http_clients.hpp"

namespace {

// One executable plays either end of a transfer, and the first argument picks which. The serving
// end binds a port the system chooses, prints it, then blocks in the listener while a second
// thread waits on standard input for the signal to stop. The fetching end makes a single download
// through the shared client and prints what came of it. The two ends share no state and meet only
// over HTTP.
int serve(const std::filesystem::path& dir) {
  httplib::Server server;
  server.Get(R"(/(.+))", [dir](const httplib::Request& req, httplib::Response& res) {
    const auto path = dir / std::string(req.matches[1]);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
      res.status = 404;
      return;
    }
    // The stream is shared with the content provider, which runs after this handler has returned
    // and must still find the file open.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Each server thread reuses one 1 MiB buffer, so a call sends at
                               // most that much: a 3 MiB file takes three calls, at offsets 0, 1
                               // MiB and 2 MiB.
                               static thread_local std::vector<char> buffer(1 << 20);
                               file->seekg(static_cast<std::streamoff>(offset));
                               const auto want = std::min(length, buffer.size());
                               file->read(buffer.data(), static_cast<std::streamsize>(want));
                               return sink.write(buffer.data(), static_cast<size_t>(file->gcount()));
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  // Output to a pipe is held in a buffer and the listener below blocks, so without the flush a
  // waiting script would not see the port.
  std::fflush(stdout);
  // End of input and a read error both end the loop; bytes that arrive are ignored. Stopping the
  // server lets the listener return, and the thread must be joined before its destructor runs.
  std::thread stopper([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}

int fetch(const std::string& url, const std::string& sum, const std::filesystem::path& folder) {
  auto client = flasher_ops::http_clients::shared_http_client();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  flasher_ops::download::DownloadStats stats;
  auto result = flasher_ops::download::download_image_file(folder, url, nullptr, sum,
                                                           flasher_ops::flash::never_cancelled(), stats, **client);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("%s %s\n", result->checksum.c_str(), result->image_path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
  if (args.size() == 4 && args[0] == "fetch") return fetch(args[1], args[2], args[3]);
  std::fprintf(stderr, "usage: %s serve <dir> | fetch <url> <checksum-url> <folder>\n", argv[0]);
  return 2;
}
