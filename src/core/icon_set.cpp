/*
 * Holds the app icon set's Contents.json text, describing one universal 1024x1024 iOS image, and
 * places the icon set beneath a workspace.
 */
#include "core/icon_set.h"

namespace icon_set {

const std::string_view contents_json = R"({
  "images" : [
    {
      "filename" : "AppIcon.png",
      "idiom" : "universal",
      "platform" : "ios",
      "size" : "1024x1024"
    }
  ],
  "info" : {
    "author" : "xcode",
    "version" : 1
  }
}
)";

std::filesystem::path dir(const std::filesystem::path& workspace)
{
    return workspace / relative;
}

} // namespace icon_set
