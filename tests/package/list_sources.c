/* The C counterpart of list_sources.cpp: a program in C99 against the
   installed header and library, built with the package's pkg-config file.
   It prints the sources it sees within a few seconds, one name a line, and
   exits 0 once NAME is among them. */
#include <Processing.NDI.Lib.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: list_sources_c NAME\n");
        return 2;
    }
    if (!NDIlib_initialize()) return 1;
    NDIlib_find_create_t create = {true, NULL, NULL};
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&create);
    if (!finder) return 1;
    bool found = false;
    for (int round = 0; round < 60 && !found; ++round) { /* up to 30 s */
        NDIlib_find_wait_for_sources(finder, 500);
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
        for (uint32_t i = 0; i < count; ++i) {
            if (sources[i].p_ndi_name && strcmp(sources[i].p_ndi_name, argv[1]) == 0) found = true;
        }
        if (found) {
            for (uint32_t i = 0; i < count; ++i) printf("%s\n", sources[i].p_ndi_name);
        }
    }
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
    return found ? 0 : 3;
}
