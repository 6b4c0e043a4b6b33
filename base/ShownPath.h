// The file a person named, in messages about a copy read in its place. A
// compressed file is decompressed into memory and its content read through a
// path of that copy; every message raised meanwhile on the same thread names
// the person's file instead of the copy's path.
#ifndef QUORBIN_SHOWN_PATH_H
#define QUORBIN_SHOWN_PATH_H

#include <string>

namespace QX {

// For its lifetime, messages built on this thread (withShownPaths) show
// `shown` wherever they hold `actual`. Scopes nest; the innermost is applied
// first.
class ShownPathScope {
public:
    ShownPathScope(std::string actual, std::string shown);
    ~ShownPathScope();
    ShownPathScope(const ShownPathScope&) = delete;
    ShownPathScope& operator=(const ShownPathScope&) = delete;
};

// The message with every active path of this thread replaced by the name
// shown for it.
std::string withShownPaths(std::string message);

}  // namespace QX

#endif
