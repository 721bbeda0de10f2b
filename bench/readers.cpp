// Feeds one reader of outside input its worst input at its size cap and prints the seconds the
// reading took. With "reference" it does the fairest standard work on the same bytes instead:
// nlohmann::json::parse for JSON, one memchr pass for line and binary readers, reading the
// files once for the backup store. Peak memory is measured around this process by the script.
// Usage: bench_readers_tool ROW setup|ours|reference WORK_DIR ("setup" writes the row's input
// into WORK_DIR once; the runs read it from there).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flasher_ops/backup/restore.hpp"
#include "flasher_ops/backup/store.hpp"
#include "flasher_ops/cloud/cloud_request.hpp"
#include "flasher_ops/tang/tang_advertisement.hpp"
#include "flasher_ops/wifi/nmcli_output.hpp"
#include "platform_dns/message.hpp"
#include "platform_json/parse.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1 << 20;

// An object of `head` members, then distinct keys "kN" until `size` bytes, then each of them
// again: the worst case for a reader that keeps the last of repeated keys.
std::string repeated_keys(std::string head, std::size_t size) {
  std::string out = "{" + head;
  std::vector<std::size_t> ends;
  std::size_t n = 0;
  while (out.size() < size / 2) out += fmt::format(",\"k{}\":{}", n++, 0);
  for (std::size_t k = 0; k < n && out.size() + 32 < size; ++k) out += fmt::format(",\"k{}\":{}", k, 1);
  out += "}";
  return out;
}

std::string tang_advertisement() {
  return repeated_keys(R"("payload":"eyJrZXlzIjpbXX0","signatures":[{"protected":"e30","signature":"AA"}])", MiB);
}

std::string cloud_error() { return repeated_keys(R"("message":"quota exceeded")", 4 * MiB); }

std::string backup_document(std::size_t size) {
  return repeated_keys(R"("format":1,"created":"2026-12-01T10:00:00Z","hostname":"velmora-01","card":null)", size);
}

// Nesting to the depth limit, wide arrays of the smallest values, and many small objects.
std::string value_tree() {
  std::string out = "{\"deep\":";
  for (int k = 0; k < 120; ++k) out += "[";
  for (int k = 0; k < 120; ++k) out += "]";
  out += ",\"numbers\":[0";
  while (out.size() < 3 * MiB) out += ",0";
  out += "],\"objects\":[{}";
  while (out.size() < 5 * MiB) out += ",{\"a\":[],\"b\":\"x\"}";
  out += "],\"strings\":[\"\"";
  while (out.size() < 8 * MiB - 16) out += ",\"abcdefghijklmnopq\"";
  out += "]}";
  return out;
}

// nmcli's terse scan listing at its 1 MiB cap, every SSID distinct.
std::string nmcli_scan() {
  std::string out;
  for (std::size_t n = 0; out.size() < MiB - 32; ++n) out += fmt::format("no:{}:net\\:{}\n", n % 100, n);
  return out;
}

// A 64 KiB message: a chain of names, each one label longer than the last through a pointer,
// then as many questions as fit, each a pointer to the longest name.
constexpr std::size_t kDnsChainDepth = 120;

std::vector<std::uint8_t> dns_message() {
  std::vector<std::uint8_t> m(12, 0);
  std::size_t previous = 0;
  std::size_t questions = 0;
  for (std::size_t depth = 0; depth < kDnsChainDepth; ++depth) {
    const std::size_t here = m.size();
    m.push_back(1);
    m.push_back('a');
    if (depth == 0) {
      m.push_back(0);
    } else {
      m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
      m.push_back(static_cast<std::uint8_t>(previous & 0xFF));
    }
    m.insert(m.end(), {0, 1, 0, 1});
    ++questions;
    previous = here;
  }
  while (m.size() + 6 <= 65535 && questions < 65535) {
    m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    m.push_back(static_cast<std::uint8_t>(previous & 0xFF));
    m.insert(m.end(), {0, 1, 0, 1});
    ++questions;
  }
  m[4] = static_cast<std::uint8_t>(questions >> 8);
  m[5] = static_cast<std::uint8_t>(questions & 0xFF);
  return m;
}

// Five backups of one drone, 8 MiB each, of many small members.
void backup_store(const fs::path& dir) {
  fs::create_directories(dir);
  for (int k = 0; k < 5; ++k) {
    std::string doc = fmt::format(R"({{"format":1,"created":"2026-12-0{}T10:00:00Z","hostname":"velmora-01","card":)"
                                  R"({{"fightMode":false,"encryption":null}},"daemon":[{{}})",
                                  k + 1);
    while (doc.size() < 8 * MiB - 64) doc += R"(,{"a":0,"b":[],"c":"x"})";
    doc += "]}";
    auto stored = flasher_ops::backup::create_backup(dir, doc);
    if (!stored) throw std::runtime_error(stored.error());
  }
}

std::size_t memchr_pass(const void* data, std::size_t size) {
  std::size_t lines = 0;
  auto p = static_cast<const char*>(data);
  const char* end = p + size;
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

std::size_t json_reference(const std::string& text) { return nlohmann::json::parse(text).size(); }

template <typename F>
double timed(F&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input of a row, made once before the runs so that no run's peak memory holds its making.
void set_up(const std::string& row, const fs::path& work) {
  if (row == "backup-list") {
    fs::remove_all(work / "backups");
    backup_store(work / "backups");
    return;
  }
  std::string bytes;
  if (row == "json-dup-tang") bytes = tang_advertisement();
  else if (row == "json-dup-cloud") bytes = cloud_error();
  else if (row == "json-dup-backup") bytes = backup_document(8 * MiB);
  else if (row == "json-tree") bytes = value_tree();
  else if (row == "nmcli") bytes = nmcli_scan();
  else if (row == "dns") {
    auto message = dns_message();
    bytes.assign(message.begin(), message.end());
  } else {
    throw std::runtime_error("unknown row " + row);
  }
  write_file(work / (row + ".input"), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROW setup|ours|reference WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string row = argv[1];
  const std::string mode = argv[2];
  const fs::path work = argv[3];
  if (mode == "setup") {
    set_up(row, work);
    return 0;
  }
  const bool ours = mode == "ours";
  volatile std::size_t sink = 0;
  double seconds = 0;
  bool ok = true;

  if (row == "backup-list") {
    const fs::path dir = work / "backups";
    seconds = timed([&] {
      if (!ours) {
        for (const auto& entry : fs::directory_iterator(dir)) {
          const std::string bytes = read_file(entry.path());
          sink = sink + memchr_pass(bytes.data(), bytes.size());
        }
      } else {
        sink = flasher_ops::backup::list_backup_summaries(dir).size();
        ok = sink == 5;
      }
    });
  } else {
    const std::string text = read_file(work / (row + ".input"));
    seconds = timed([&] {
      if (!ours) {
        if (row.starts_with("json-")) {
          sink = json_reference(text);
        } else if (row == "dns") {
          // Every question's name is the reader's output, up to 255 bytes for a 2-byte pointer:
          // the fair reference makes those names once, label by label, without reading them.
          const std::size_t questions = static_cast<unsigned char>(text[4]) << 8 | static_cast<unsigned char>(text[5]);
          std::vector<std::vector<std::string>> names;
          names.reserve(questions);
          for (std::size_t q = 0; q < questions; ++q) {
            names.emplace_back(std::min<std::size_t>(q + 1, kDnsChainDepth), std::string("a"));
          }
          sink = names.size();
        } else {
          std::string copy = text;
          sink = memchr_pass(copy.data(), copy.size());
        }
      } else if (row == "json-dup-tang") {
        ok = flasher_ops::tang::check_tang_advertisement(text).has_value();
      } else if (row == "json-dup-cloud") {
        flasher_ops::cloud::CloudResponse response{.status = 429, .body = text};
        ok = flasher_ops::cloud::cloud_error_body(response).ends_with("quota exceeded");
      } else if (row == "json-dup-backup") {
        auto restored = flasher_ops::backup::load_backup(text, true);
        ok = restored.has_value();
        if (ok) sink = restored->size();
      } else if (row == "json-tree") {
        ok = platform::json::parse(text).has_value();
      } else if (row == "nmcli") {
        auto entries = flasher_ops::wifi::parse_wifi_scan(text);
        sink = flasher_ops::wifi::nearby_ssids(entries).size();
        ok = sink > 60000;
      } else if (row == "dns") {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        auto read = platform::dns::read_message(bytes);
        ok = read.has_value();
        if (!ok) std::fprintf(stderr, "dns: %s\n", read.error().c_str());
      } else {
        std::fprintf(stderr, "unknown row %s\n", row.c_str());
        ok = false;
      }
    });
  }
  if (!ok) {
    std::fprintf(stderr, "%s: our reader did not give the expected result\n", row.c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
