// A settings folder of a test's own (POSIX).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvelin::test {

// A settings file with `json` in a folder of its own, named by NDI_CONFIG_DIR
// while the object lives.
class ConfigDir {
public:
    explicit ConfigDir(const std::string& json) {
        char tmpl[] = "/tmp/orvelin-settings-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        file_ = dir_ + "/ndi-config.v1.json";
        if (FILE* f = std::fopen(file_.c_str(), "w")) {
            std::fputs(json.c_str(), f);
            std::fclose(f);
        }
        setenv("NDI_CONFIG_DIR", dir_.c_str(), 1);
    }
    ~ConfigDir() {
        unsetenv("NDI_CONFIG_DIR");
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }
    ConfigDir(const ConfigDir&) = delete;
    ConfigDir& operator=(const ConfigDir&) = delete;
    bool Valid() const { return !dir_.empty(); }

private:
    std::string dir_, file_;
};

}  // namespace orvelin::test
