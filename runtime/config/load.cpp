// The runtime's way in to its settings: read them, and say once per cause on
// the debug channel what was wrong with the file and what the runtime does
// instead.
#include "config/settings.h"
#include "debug/channel.h"

namespace ndirt::config {

Settings LoadSettings() {
    SettingsFile file = ReadSettings();
    const Settings& s = file.settings;
    for (const auto& problem : s.problems) {
        const std::string line = ProblemLine(file.path, problem);
        debug::Once(line, line);
    }
    if (s.confined) {
        const std::string line = ProblemLine(file.path, std::string("not used; the runtime keeps to loopback (") +
                                                            kConfinedAdapter + ") until the file is mended");
        // Once for each broken state of the file, not once for ever.
        std::string cause = line;
        for (const auto& problem : s.problems) cause += "\n" + problem;
        debug::Once(cause, line);
    }
    return file.settings;
}

}  // namespace ndirt::config
