// The viewer page (HTML, style sheet, script), compiled into the binary from
// view/page by embed_page.cmake.
#ifndef QUORBIN_VIEW_PAGE_FILES_H
#define QUORBIN_VIEW_PAGE_FILES_H

#include <cstddef>
#include <vector>

namespace view {

struct PageFile {
    const char* name;  // "index.html"
    const char* data;
    size_t size;
};

const std::vector<PageFile>& pageFiles();

}  // namespace view

#endif
