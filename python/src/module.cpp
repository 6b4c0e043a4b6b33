// quorbin._quorbin: the image record seen from Python. The pure-Python package
// builds the user-facing classes on top of these few functions; everything
// here converts, nothing re-decides a value, a unit or a message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Completeness.h"
#include "Console.h"
#include "Follow.h"
#include "ImageFile.h"
#include "QuorbinVersion.h"
#include "RecordFields.h"
#include "Tarvex.h"
#include "Walk.h"
#include "formats.h"

namespace py = pybind11;

namespace {

// The exception classes, created at import; kept alive by the module.
PyObject* gError = nullptr;
PyObject* gOSError = nullptr;
PyObject* gValueError = nullptr;

// Why a path could not be opened for reading (0 when it can): a missing file,
// a permission or a folder is an OSError, whatever the library said about it.
int openFailure(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    struct stat st;
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return folder ? EISDIR : 0;
}

[[noreturn]] void raiseFailure(const std::string& message, const std::string& path)
{
    const int code = openFailure(path);
    if (code != 0) {
        py::object error = py::reinterpret_borrow<py::object>(gOSError)(message);
        error.attr("errno") = code;
        PyErr_SetObject(gOSError, error.ptr());
    } else {
        PyErr_SetString(gValueError, message.c_str());
    }
    throw py::error_already_set();
}

// Runs f (without the GIL) and turns whatever the library throws into a
// message; returns true on success.
template <typename F>
bool guarded(F&& f, std::string& message)
{
    try {
        f();
        return true;
    } catch (const QX::TarvexException& e) {
        message = e.getMessage();
    } catch (const std::bad_alloc&) {
        message = "error allocating image";
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const char* text) {
        message = text ? text : "unknown error";
    } catch (...) {
        message = "unknown error";
    }
    return false;
}

// One loaded record. Analysis calls run without the GIL, so a record shared by
// several Python threads is guarded by its own lock.
struct Record {
    std::shared_ptr<QX::Tarvex> tarvex;
    std::shared_ptr<std::mutex> lock;
    std::string path;
    bool pixels = false;

    // Runs an analysis operation without the GIL; failures raise QuorbinError.
    template <typename F>
    void analyse(F&& f)
    {
        if (!pixels) {
            PyErr_SetString(gValueError, "the image was read without its pixels (header_only=True)");
            throw py::error_already_set();
        }
        std::string message;
        bool ok;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> guard(*lock);
            ok = guarded(f, message);
        }
        if (!ok) {
            PyErr_SetString(gValueError, message.c_str());
            throw py::error_already_set();
        }
    }
};

// "incomplete file: ..." when the header of the file at path reads and
// announces more bytes than the file holds, else "".
std::string shortnessOf(const std::string& path)
{
    std::string message;
    QX::Tarvex header;
    if (!guarded([&] { header.loadHeader(path.c_str()); }, message))
        return "";
    return QX::checkCompleteness(header).message();
}

Record load(const py::bytes& pathBytes, bool headerOnly, int frame)
{
    Record r;
    r.path = pathBytes;
    if (frame < 0) {
        PyErr_SetString(PyExc_ValueError, "frame must be 0 or more");
        throw py::error_already_set();
    }
    r.tarvex = std::make_shared<QX::Tarvex>();
    r.lock = std::make_shared<std::mutex>();
    std::string message;
    bool ok;
    {
        py::gil_scoped_release release;
        QX::Tarvex& t = *r.tarvex;
        const char* name = r.path.c_str();
        ok = guarded([&] { headerOnly ? t.loadHeader(name, frame) : t.load(name, frame); }, message);
        // A read of the pixels of a file cut short fails as such, whatever the
        // reader made of the missing bytes.
        if (!headerOnly) {
            const std::string shortness = ok ? QX::checkCompleteness(t).message() : shortnessOf(r.path);
            if (!shortness.empty()) {
                ok = false;
                message = shortness;
            }
        }
    }
    if (!ok)
        raiseFailure(message, r.path);
    r.pixels = !headerOnly;
    return r;
}

// The pixel cells as a (height, width) uint32 array over the record's own
// buffer; the capsule keeps the record alive while any view of it exists.
py::object pixelArray(const Record& r)
{
    if (!r.pixels)
        return py::none();
    QX::Tarvex& t = *r.tarvex;
    uint32_t* cells = nullptr;
    std::string message;
    if (!guarded([&] { cells = t.getImage(); }, message)) {
        PyErr_SetString(gValueError, message.c_str());
        throw py::error_already_set();
    }
    auto* owner = new std::shared_ptr<QX::Tarvex>(r.tarvex);
    py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<QX::Tarvex>*>(p); });
    const py::ssize_t height = t.getHeight();
    const py::ssize_t width = t.getWidth();
    const py::ssize_t cell = sizeof(uint32_t);
    return py::array_t<uint32_t>({height, width}, {width * cell, cell}, cells, base);
}

py::tuple fieldValues(const Record& r)
{
    const std::vector<QX::FieldValue> values = QX::recordFields(*r.tarvex);
    py::tuple out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const QX::FieldValue& v = values[i];
        switch (v.info->kind) {
        case QX::FieldKind::Text:
            // Header text is whatever bytes the file held: never fail on them.
        {
            PyObject* text = PyUnicode_DecodeUTF8(v.text.data(), static_cast<py::ssize_t>(v.text.size()), "replace");
            if (!text)
                throw py::error_already_set();
            out[i] = py::reinterpret_steal<py::object>(text);
            break;
        }
        case QX::FieldKind::Real:
            out[i] = py::float_(v.real);
            break;
        case QX::FieldKind::Integer:
            out[i] = py::int_(v.integer);
            break;
        }
    }
    return out;
}

py::list fieldInfo()
{
    py::list out;
    for (const QX::FieldInfo& f : QX::recordFieldInfo()) {
        const char* kind = f.kind == QX::FieldKind::Text ? "text" : f.kind == QX::FieldKind::Real ? "real" : "integer";
        out.append(py::make_tuple(f.key, f.attribute, f.unit, kind, f.component));
    }
    return out;
}

// The library's detection from the first bytes; "unknown" when none matches.
std::string guessFormat(const py::bytes& pathBytes)
{
    const std::string path = pathBytes;
    std::string format;
    std::string message;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = guarded([&] { format = QX::guessFormat(path); }, message);
    }
    if (!ok)
        raiseFailure(message, path);
    return format;
}

// For a file met while walking a folder: "image", "other" (to be skipped) or
// "unreadable" with the library's message.
py::tuple classifyFile(const py::bytes& pathBytes)
{
    const std::string path = pathBytes;
    std::string message;
    QX::FileKind kind;
    {
        py::gil_scoped_release release;
        kind = QX::classifyFile(path, message);
    }
    const char* name = kind == QX::FileKind::Image ? "image" : kind == QX::FileKind::Other ? "other" : "unreadable";
    return py::make_tuple(name, message);
}

// The files under roots in the dataset command's order, as (path, named)
// pairs, so that a catalogue covers exactly the files that command would.
// Problems met on the way leave their file out; the walk never stops.
py::list walkPaths(const std::vector<py::bytes>& rootBytes)
{
    std::vector<std::string> roots(rootBytes.begin(), rootBytes.end());
    scan::WalkResult walked;
    {
        py::gil_scoped_release release;
        walked = scan::walkPaths(roots, [](const std::string&) {});
    }
    py::list out;
    for (const scan::FileEntry& f : walked.files)
        out.append(py::make_tuple(py::bytes(f.path), f.named));
    return out;
}

// The table of formats, one dict per family in detection order; values the
// table leaves unset (no saturation, no library) are None.
py::list formatTable()
{
    py::list out;
    for (const QX::Format& f : QX::formats()) {
        py::dict row;
        row["keyword"] = f.keyword;
        row["display_names"] = f.displayNames;
        row["extensions"] = f.extensions;
        row["description"] = f.description;
        row["signature"] = f.signature != nullptr;
        row["fallback"] = f.fallback;
        row["series"] = f.series;
        row["negative_cells"] = f.negativeCells == QX::NegativeCells::Counts ? "counts" : "no-data";
        row["beam_y_origin"] = f.beamYOrigin == QX::BeamYOrigin::FarEdge ? "far-edge" : "near-edge";
        row["saturation"] = f.saturation ? py::object(py::int_(f.saturation)) : py::none();
        row["runtime_library"] = f.runtimeLibrary.empty() ? py::none() : py::object(py::str(f.runtimeLibrary));
        out.append(row);
    }
    return out;
}

// The C++ side of the Python benchmark: seconds of each of `repeats` loads of
// a file by the library alone, in this process.
std::vector<double> loadSeconds(const py::bytes& pathBytes, bool headerOnly, int repeats)
{
    const std::string path = pathBytes;
    std::vector<double> seconds;
    std::string message;
    bool ok = true;
    {
        py::gil_scoped_release release;
        for (int i = 0; i < repeats && ok; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ok = guarded(
                [&] {
                    QX::Tarvex t;
                    headerOnly ? t.loadHeader(path.c_str()) : t.load(path.c_str());
                },
                message);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    if (!ok)
        raiseFailure(message, path);
    return seconds;
}

}  // namespace

PYBIND11_MODULE(_quorbin, m)
{
    m.doc() = "Readers of X-ray detector images (compiled part of the quorbin package)";
    m.attr("__version__") = QUORBIN_VERSION;

    // Messages belong in the exceptions; diagnostics of the codecs go to stderr.
    QX::setConsoleMode(QX::ConsoleMode::Stderr);

    gError = PyErr_NewExceptionWithDoc("quorbin.QuorbinError",
                                       "An image could not be read or analysed; the message says why.",
                                       PyExc_Exception, nullptr);
    py::object error = py::reinterpret_steal<py::object>(gError);
    py::tuple osBases = py::make_tuple(error, py::handle(PyExc_OSError));
    gOSError = PyErr_NewExceptionWithDoc("quorbin.QuorbinOSError", "The file could not be opened.",
                                         osBases.ptr(), nullptr);
    py::object osError = py::reinterpret_steal<py::object>(gOSError);
    py::tuple valueBases = py::make_tuple(error, py::handle(PyExc_ValueError));
    gValueError = PyErr_NewExceptionWithDoc("quorbin.QuorbinValueError",
                                            "The file is not an image the library can read, or its content is "
                                            "broken.",
                                            valueBases.ptr(), nullptr);
    py::object valueError = py::reinterpret_steal<py::object>(gValueError);
    m.attr("QuorbinError") = error;
    m.attr("QuorbinOSError") = osError;
    m.attr("QuorbinValueError") = valueError;

    py::class_<Record>(m, "Record")
        .def_property_readonly("path", [](const Record& r) { return py::bytes(r.path); })
        .def_property_readonly("has_pixels", [](const Record& r) { return r.pixels; })
        .def_property_readonly("width", [](const Record& r) { return r.tarvex->getWidth(); })
        .def_property_readonly("height", [](const Record& r) { return r.tarvex->getHeight(); })
        .def_property_readonly("frame", [](const Record& r) { return r.tarvex->frameIndex(); })
        .def_property_readonly("frame_count", [](const Record& r) { return r.tarvex->frameCount(); })
        .def("fields", &fieldValues)
        .def("incomplete",
             [](const Record& r) -> py::object {
                 std::string message;
                 {
                     py::gil_scoped_release release;
                     message = QX::checkCompleteness(*r.tarvex).message();
                 }
                 return message.empty() ? py::object(py::none()) : py::object(py::str(message));
             })
        .def("pixels", &pixelArray)
        .def("gain",
             [](Record& r) {
                 double g = 0;
                 r.analyse([&] { g = r.tarvex->gain(); });
                 return g;
             })
        .def("gain_area",
             [](const Record& r) { return py::make_tuple(r.tarvex->gainX(), r.tarvex->gainY()); })
        .def("histogram",
             [](Record& r) {
                 std::unique_ptr<int[]> bins;
                 r.analyse([&] { bins.reset(r.tarvex->histogram()); });
                 py::array_t<int64_t> out(17);
                 auto cells = out.mutable_unchecked<1>();
                 for (py::ssize_t i = 0; i < 17; ++i)
                     cells(i) = bins[i];
                 return out;
             })
        .def("radial",
             [](Record& r, int n) {
                 std::unique_ptr<float[]> profile;
                 r.analyse([&] { profile.reset(r.tarvex->radial(n)); });
                 py::array_t<float> out(static_cast<py::ssize_t>(n) + 1);
                 std::copy(profile.get(), profile.get() + n + 1, out.mutable_data());
                 return out;
             })
        .def("auto_mask", [](Record& r, int x, int y) {
            std::unique_ptr<char[]> text;
            r.analyse([&] { text.reset(r.tarvex->autoMask(x, y)); });
            return std::string(text.get());
        });

    // The dataset watcher of the dataset command; the package's follow()
    // asks it for one file at a time, a fraction of a second at most, so
    // that Python sees an interrupt in between.
    py::class_<scan::Follower>(m, "Follower")
        .def(py::init([](const std::vector<py::bytes>& roots, double idle, double settle, double poll) {
                 std::vector<std::string> paths(roots.begin(), roots.end());
                 scan::FollowSettings s;
                 s.idleSeconds = idle;
                 s.settleSeconds = settle;
                 s.pollSeconds = poll;
                 py::gil_scoped_release release;
                 return std::make_unique<scan::Follower>(paths, s, [](const std::string& message) {
                     QX::consolePrintf("quorbin.follow: %s\n", message.c_str());
                 });
             }),
             py::arg("roots"), py::arg("idle"), py::arg("settle"), py::arg("poll"))
        .def(
            "next",
            [](scan::Follower& f, double wait) -> py::object {
                scan::FileEntry entry;
                scan::Follower::Step step;
                {
                    py::gil_scoped_release release;
                    step = f.next(wait, entry);
                }
                if (step == scan::Follower::Step::Finished)
                    return py::none();
                return py::bytes(step == scan::Follower::Step::Ready ? entry.path : std::string());
            },
            py::arg("wait"),
            "The next whole file (bytes), b'' when none within wait seconds, None once idle.");

    m.def("load", &load, py::arg("path"), py::arg("header_only"), py::arg("frame") = 0,
          "Reads a file (path as bytes); raises QuorbinError.");
    m.def("field_info", &fieldInfo,
          "The header fields in summary order: (key, attribute, unit, kind, component).");
    m.def("guess_format", &guessFormat, py::arg("path"),
          "Format keyword from the first bytes of a file (path as bytes).");
    m.def("classify_file", &classifyFile, py::arg("path"),
          "('image' | 'other' | 'unreadable', message) for a file met while walking a folder.");
    m.def("walk_paths", &walkPaths, py::arg("roots"),
          "(path, named) for each regular file under roots, in the dataset command's order.");
    m.def("formats", &formatTable, "The table of formats: one dict per family, in detection order.");
    m.def("_load_seconds", &loadSeconds, py::arg("path"), py::arg("header_only"), py::arg("repeats"),
          "Benchmark baseline: seconds of each C++ load of a file, without Python in between.");
}
