// The cloud API's base URL as the backup summaries need it.
#pragma once

#include <string>

namespace flasher_ops::backup {

std::string cloud_api_base();

}  // namespace flasher_ops::backup
