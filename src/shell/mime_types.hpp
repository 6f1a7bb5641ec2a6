#pragma once
#include <string>
#include <string_view>

namespace vkcm::gtkshell {

// The content type of an embedded or local file by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace vkcm::gtkshell
