// Bindings: write_container and inspect_container.
#include <Python.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../v2_core.h"
#include "bindings.h"

namespace kelp::v2::python {

namespace {

// The fields are, in order, x, y, width, height, mode, entropy, layers, raw_size and payload.
constexpr size_t kTileFields = 9;

// A payload given as bytes, bytearray or str (its UTF-8 form), copied once.
std::vector<uint8_t> copy_payload(const py::handle& value) {
    // In the three direct branches, first is borrowed from the Python object, so the bytes must be
    // copied out before that object can change or go away.
    const char* first = nullptr;
    Py_ssize_t length = 0;
    PyObject* const object = value.ptr();
    if (PyBytes_Check(object)) {
        first = PyBytes_AS_STRING(object);
        length = PyBytes_GET_SIZE(object);
    } else if (PyByteArray_Check(object)) {
        first = PyByteArray_AS_STRING(object);
        length = PyByteArray_GET_SIZE(object);
    } else if (PyUnicode_Check(object)) {
        // The length is in UTF-8 bytes, not characters: "é" gives 2. The text buffer belongs to
        // the str object and is not freed here. Null means the text could not be encoded, and the
        // pending Python error is passed on.
        first = PyUnicode_AsUTF8AndSize(object, &length);
        if (first == nullptr) throw py::error_already_set();
    } else {
        // Anything else gets the binding library's own conversion and its cast error.
        const std::string text = value.cast<std::string>();
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(first);
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Converts one Python item to a TileRecord. Each cast enforces the width of its field, so an x of
// 70000 is refused rather than cut to 16 bits.
TileRecord tile_from(const py::handle& item) {
    // A tuple is used as it is; any other iterable is turned into one.
    const py::tuple t = py::isinstance<py::tuple>(item)
                            ? py::reinterpret_borrow<py::tuple>(item)
                            : py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!t) throw py::error_already_set();
    // Checked before any indexing. The binding library turns std::invalid_argument into a Python
    // ValueError.
    if (t.size() != kTileFields) {
        throw std::invalid_argument("tile tuple must contain nine fields");
    }
    TileRecord tile;
    tile.x = t[0].cast<uint16_t>();
    tile.y = t[1].cast<uint16_t>();
    tile.width = t[2].cast<uint16_t>();
    tile.height = t[3].cast<uint16_t>();
    tile.mode = t[4].cast<uint8_t>();
    tile.entropy = t[5].cast<uint8_t>();
    tile.layers = t[6].cast<uint8_t>();
    tile.raw_size = t[7].cast<uint32_t>();
    // The tuple carries no offset, stored size or checksum, so those fields are not set from
    // Python.
    tile.payload = copy_payload(t[8]);
    return tile;
}

// Gathers the header fields and tiles into a ContainerInfo under the interpreter lock, then
// serialises it without the lock. One bad tile raises before any writing starts.
py::bytes write_from_tiles(uint8_t flags, uint8_t bit_depth, uint8_t channels, uint32_t width,
                           uint32_t height, uint16_t tile_size, const py::bytes& metadata,
                           const py::list& tiles) {
    ContainerInfo info;
    info.flags = flags;
    info.bit_depth = bit_depth;
    info.channels = channels;
    info.width = width;
    info.height = height;
    info.tile_size = tile_size;
    info.metadata = std::string(metadata);
    info.tiles.reserve(tiles.size());
    // Payloads are copied into info here, so the unlocked write below does not depend on the
    // Python objects.
    for (const py::handle item : tiles) info.tiles.push_back(tile_from(item));

    std::vector<uint8_t> out;
    {
        py::gil_scoped_release release;
        out = write_container(info);
    }
    return to_bytes(out);
}

// Parses a private copy, so changes to the caller's buffer during the unlocked parse have no
// effect on it.
py::dict inspect(const py::buffer& value) {
    const std::vector<uint8_t> data = copy_byte_buffer(value);
    ContainerInfo info;
    {
        // If the parse throws, unwinding destroys release and takes the lock back before the
        // exception is translated for Python.
        py::gil_scoped_release release;
        info = parse_container(data.data(), data.size());
    }
    py::list entries;
    // Each entry has twelve elements and no payload, so it cannot be passed back to
    // write_container, which takes nine-field tuples.
    for (const TileRecord& tile : info.tiles) {
        // Element 7 stands for the index entry's reserved byte.
        entries.append(py::make_tuple(tile.x, tile.y, tile.width, tile.height, tile.mode,
                                      tile.entropy, tile.layers, 0, tile.offset, tile.size,
                                      tile.raw_size, tile.checksum));
    }
    using namespace py::literals;
    return py::dict("flags"_a = info.flags, "bit_depth"_a = info.bit_depth,
                    "channels"_a = info.channels, "width"_a = info.width,
                    "height"_a = info.height, "tile_size"_a = info.tile_size,
                    "metadata"_a = py::bytes(info.metadata), "entries"_a = entries);
}

}  // namespace

// No argument names are registered, so Python callers must pass everything by position.
void register_container_functions(py::module_& m) {
    m.def("write_container", &write_from_tiles);
    m.def("inspect_container", &inspect);
}

}  // namespace kelp::v2::python
