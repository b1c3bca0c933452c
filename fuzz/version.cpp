// Version lines: parsed, written back in the form they are read in, and
// rendered.
#include "check.hpp"
#include "version.hpp"

using namespace smi;
using namespace smi_fuzz;

// The version in the form the driver writes it: "~" before the pre-release.
static std::string as_read(const VersionInfo& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (version.prerelease) text += "~" + *version.prerelease;
    if (version.metadata) text += ", " + *version.metadata;
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto version = VersionInfo::parse(text);
    if (!version) {
        const std::string whole(text);
        CHECK(fails_with(version, "couldn't parse version: " + whole) ||
              fails_with(version, "invalid 'major' field in version: " + whole) ||
              fails_with(version, "invalid 'minor' field in version: " + whole) ||
              fails_with(version, "invalid 'patch' field in version: " + whole));
        return 0;
    }
    // Parsing never stores an empty text.
    CHECK(!version->prerelease ||
          (!version->prerelease->empty() && version->prerelease->find(',') == std::string::npos));
    CHECK(!version->metadata || (!version->metadata->empty() && version->metadata->find('\n') == std::string::npos));
    CHECK(VersionInfo::parse(as_read(*version)) == *version);
    // The rendering writes the pre-release in parentheses, which a parse
    // takes as trailing text: the numbers read back, and the metadata when
    // nothing stands before it.
    const auto rendered = VersionInfo::parse(to_string(*version));
    CHECK(rendered && rendered->major == version->major && rendered->minor == version->minor &&
          rendered->patch == version->patch && !rendered->prerelease);
    if (!version->prerelease) CHECK(*rendered == *version);
    return 0;
}
