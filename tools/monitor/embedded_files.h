// The files built into the program (cmake/EmbedFiles.cmake makes the table).
#pragma once

#include <cstddef>

struct EmbeddedFile {
    const char* path;  // "/index.html"; null ends the table
    const unsigned char* data;
    size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
