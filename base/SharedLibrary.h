// A shared library opened on first use. The command must start fast on the
// formats that need no third-party decoder, so the large libraries some
// readers need (the CIF/CBF library, HDF5) are opened only when a file of
// theirs is read, and their functions are looked up by name.
#ifndef QUORBIN_SHARED_LIBRARY_H
#define QUORBIN_SHARED_LIBRARY_H

#include <initializer_list>
#include <string>

namespace QX {

class SharedLibrary {
public:
    // Opens the first of the names that loads (dlopen, RTLD_NOW | RTLD_LOCAL).
    // On failure isOpen() is false and error() says what was tried.
    explicit SharedLibrary(std::initializer_list<const char*> names);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool isOpen() const { return handle != nullptr; }
    const std::string& error() const { return message; }

    // The address of a symbol, or nullptr (and error() names it).
    void* symbol(const char* name);

    // Typed lookup: bind(fn, "name") sets fn and returns whether it was found.
    template <typename Function>
    bool bind(Function*& function, const char* name)
    {
        function = reinterpret_cast<Function*>(symbol(name));
        return function != nullptr;
    }

private:
    void* handle = nullptr;
    std::string message;
};

}  // namespace QX

// A reader's functions from a shared library, bound once on first use.
// QX_BIND_SHARED_FUNCTIONS(Api, api, LIST, "libx.so.1", "libx.so") defines
// struct Api, a pointer for each function the X-macro LIST names (typed from
// its declaration) and `std::string error`, empty when every function was
// bound; and `const Api& api()`, which opens the library the first time.
#define QX_SHARED_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define QX_SHARED_FUNCTION_BIND(name) all = all && library.bind(functions.name, #name);
#define QX_BIND_SHARED_FUNCTIONS(Api, accessor, LIST, ...)                     \
    struct Api {                                                               \
        LIST(QX_SHARED_FUNCTION_POINTER)                                       \
        std::string error;                                                     \
    };                                                                         \
    const Api& accessor()                                                      \
    {                                                                          \
        static const Api bound = [] {                                          \
            Api functions;                                                     \
            static ::QX::SharedLibrary library({__VA_ARGS__});                 \
            bool all = library.isOpen();                                       \
            LIST(QX_SHARED_FUNCTION_BIND)                                      \
            if (!all)                                                          \
                functions.error = library.error();                             \
            return functions;                                                  \
        }();                                                                   \
        return bound;                                                          \
    }

#endif
