#include "ShownPath.h"

#include <utility>
#include <vector>

namespace QX {

namespace {

// Per thread: the dataset command and the Python package read files on
// several threads at once.
thread_local std::vector<std::pair<std::string, std::string>> activePaths;

}  // namespace

ShownPathScope::ShownPathScope(std::string actual, std::string shown)
{
    activePaths.emplace_back(std::move(actual), std::move(shown));
}

ShownPathScope::~ShownPathScope() { activePaths.pop_back(); }

std::string withShownPaths(std::string message)
{
    for (auto it = activePaths.rbegin(); it != activePaths.rend(); ++it) {
        const std::string& actual = it->first;
        if (actual.empty())
            continue;
        for (size_t at = message.find(actual); at != std::string::npos;
             at = message.find(actual, at + it->second.size()))
            message.replace(at, actual.size(), it->second);
    }
    return message;
}

}  // namespace QX
