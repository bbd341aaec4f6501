/*
 * Builds the qelvarnLib extension module with pybind11. It registers module-level functions, the
 * FingerprintStore and FPSearchEngineBase classes, three exception types with a translator for
 * them, and dictionaries of the file's names and limits. Most bound calls carry the
 * DeliverMessages call guard, which hands the library's queued message lines to the Python sink
 * once the call body has finished and the GIL is held again; DeliverNoGil also releases the GIL
 * for the body. A sink exception raised while the call is already throwing is parked in
 * raisedWhileFailing, and the translator raises it in place of the call's own error. Large vector
 * results reach numpy without a copy through ownedArray.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "butina.h"
#include "chunk_cache.h"
#include "dblock.h"
#include "fpstore.h"
#include "h5_error.h"
#include "journal.h"
#include "literal_inflate.h"
#include "messages.h"
#include "names.h"
#include "pythonDocString.h"
#include "searchEngine.h"
#include "search_threads.h"
#include "utils.h"
#include "verify.h"
#include "word_chunks.h"

namespace py = pybind11;

namespace {

// The metric names of the module's calls; anything else is refused here, so
// the engine only ever sees a valid kind.
qelvarn::search::MetricSpec metricSpec(const std::string& name, double alpha, double beta) {
    using qelvarn::search::MetricKind;
    // Matching is exact and case-sensitive: "Tanimoto" or "tanimoto " falls through to the error
    // below.
    static const std::pair<const char*, MetricKind> kinds[] = {
        {"tanimoto", MetricKind::Tanimoto},
        {"tversky", MetricKind::Tversky},
        {"dice", MetricKind::Dice},
        {"substructure", MetricKind::Substructure}};
    for (const auto& [text, kind] : kinds) {
        // alpha and beta go into the spec whatever the kind, so callers may pass them even for
        // metrics that take no weights.
        if (name == text) return {kind, alpha, beta};
    }
    // Thrown before any search work starts; pybind11 maps std::invalid_argument to Python's
    // ValueError.
    throw std::invalid_argument("Unknown metric '" + name +
                                "'; choose tanimoto, tversky, dice or substructure");
}

// A vector handed to numpy without a copy: the array owns it.
template <typename T>
py::array_t<T> ownedArray(std::vector<T>&& v) {
    // The vector is moved, not copied, onto the heap, so its buffer keeps a fixed address that
    // numpy can point at after this function returns.
    auto* heap = new std::vector<T>(std::move(v));
    // The capsule's destructor runs when numpy drops the array's base object, and that is when the
    // vector and its buffer are freed.
    py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    // One-dimensional shape of size elements with a stride of sizeof(T). Passing the capsule as
    // the base makes numpy view heap->data() instead of copying it. An empty vector gives a
    // zero-length array.
    return py::array_t<T>({heap->size()}, {sizeof(T)}, heap->data(), owner);
}

// Wraps the three CSR vectors as (indptr, indices, data), which is the order the _similarity_rows
// and _query_rows docstrings promise.
py::tuple csrArrays(PairRows&& rows) {
    return py::make_tuple(ownedArray(std::move(rows.indptr)), ownedArray(std::move(rows.indices)),
                          ownedArray(std::move(rows.data)));
}

// Native messages, when Python has a sink for them, are queued by the library
// (from any thread) and handed to the sink here, at the end of every bound
// call, with the interpreter lock held.
py::object& messageSink() {
    // A default py::object is null and tests false, which is how "no sink" is represented
    // throughout. Leaking the pointer means no py::object destructor runs during static teardown,
    // after the interpreter may be gone.
    static auto* sink = new py::object();  // never destroyed: may outlive the interpreter
    return *sink;
}

// Hands the queued lines to the sink and returns the first exception it raised.
// The sink is the first Python code to run after a call made without the
// interpreter lock, so a signal that came during the call (Ctrl-C, a SIGTERM
// handler) raises there: that exception is the caller's, and must not be
// dropped. Every line is still delivered; later exceptions are unraisable.
std::optional<py::error_already_set> deliverMessages() noexcept {
    // Cheap check first, so calls that wrote nothing skip take() entirely.
    if (!qelvarn::messages::queued()) return std::nullopt;
    auto lines = qelvarn::messages::take();
    // Returns nothing when take() produced no lines or no sink is set.
    if (lines.empty() || !messageSink()) return std::nullopt;
    std::optional<py::error_already_set> raised;
    // Saves any error the call has already set and restores it on scope exit. The sink therefore
    // runs with a clear error indicator, and the call's own error is still pending afterwards.
    py::error_scope keep;  // a pending Python error survives the delivery
    for (const auto& [stream, line] : lines) {
        try {
            py::object text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
            if (!text) throw py::error_already_set();
            // The sink is called as sink(stream, line): "stdout" for the Out stream and "stderr"
            // for every other stream value.
            messageSink()(stream == qelvarn::messages::Stream::Out ? "stdout" : "stderr", text);
        } catch (py::error_already_set& e) {
            // Only the first exception is kept. Later ones go to sys.unraisablehook, so the loop
            // continues and every remaining line is still delivered.
            if (raised) {
                e.discard_as_unraisable("qelvarnLib message sink");
            } else {
                raised.emplace(std::move(e));
            }
        } catch (...) {
        }
    }
    // Empty when the sink raised nothing. The error_scope is released after this, which restores
    // the call's earlier pending error, if there was one.
    return raised;
}

// What the sink raised during a call that was already failing: it is raised in
// place of the call's own error (an interrupt outranks what it interrupted) by
// the exception translator, which is the next thing to run on this thread.
thread_local py::error_already_set* raisedWhileFailing = nullptr;

// Takes the parked error and clears the thread-local in one step, so it is raised at most once.
// restore() sets it as Python's current error, and the heap copy made by the guard is freed.
bool raiseHeldSinkError() {
    py::error_already_set* held = std::exchange(raisedWhileFailing, nullptr);
    if (!held) return false;
    held->restore();
    delete held;
    return true;
}

// Call guard built before the bound function body runs and destroyed after it, so message delivery
// always follows the call, whether the call returned or threw.
struct DeliverMessages {
    DeliverMessages() = default;
    // Not copyable, so each call has exactly one guard and the queue is taken once per call.
    DeliverMessages(const DeliverMessages&) = delete;
    DeliverMessages& operator=(const DeliverMessages&) = delete;
    // Throws what the sink raised, so that the call raises it once it has returned.
    ~DeliverMessages() noexcept(false) {
        // Runs on both the normal and the throwing path of the call.
        auto raised = deliverMessages();
        if (!raised) return;
        // More uncaught exceptions than at construction means this destructor runs during
        // unwinding, where throwing would call std::terminate. For example, failing_ is 0, the
        // call throws, the count is 1, so the error is parked for the translator instead.
        if (std::uncaught_exceptions() > failing_) {
            // Any error already parked on this thread is deleted and replaced by the newer one.
            delete std::exchange(raisedWhileFailing, new py::error_already_set(std::move(*raised)));
            return;
        }
        // Allowed by noexcept(false). The call's return value is discarded, and Python sees the
        // sink's exception instead, for example a KeyboardInterrupt.
        throw std::move(*raised);
    }

private:
    // Captured when the guard is built. It is nonzero only when the call itself starts during
    // another unwinding.
    int failing_ = std::uncaught_exceptions();
};
// Guards are built in order and destroyed in reverse: the lock is back before delivery.
using Deliver = py::call_guard<DeliverMessages>;
using DeliverNoGil = py::call_guard<DeliverMessages, py::gil_scoped_release>;

}  // namespace

// Module initialisation runs once per import: exceptions first, then the translator, functions,
// constant dictionaries and classes.
PYBIND11_MODULE(qelvarnLib, m) {
    // Stores the exception type object in a GIL-aware once-only holder, so the translator can
    // reach it through get_stored() without keeping a raw static py::object.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> file_not_found;
    file_not_found.call_once_and_store_result([&]() {
        // Deriving from PyExc_FileNotFoundError means Python code that catches the builtin
        // FileNotFoundError also catches this one.
        return py::exception<FileNotFoundException>(m, "FileNotFoundError",
                                                    PyExc_FileNotFoundError);
    });
    // Exposes the stored type as an attribute of the module, so Python can catch
    // qelvarnLib.FileNotFoundError by name.
    m.attr("FileNotFoundError") = file_not_found.get_stored();
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> damaged_file;
    damaged_file.call_once_and_store_result([&]() {
        // A RuntimeError subclass, so a plain except RuntimeError also catches damaged-file
        // failures.
        return py::exception<qelvarn::DamagedFileError>(m, "DamagedFileError", PyExc_RuntimeError);
    });
    m.attr("DamagedFileError") = damaged_file.get_stored();
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> db_locked;
    // Also a RuntimeError subclass; the lock-wait limit comes from get_lock_timeout and
    // set_lock_timeout.
    db_locked.call_once_and_store_result([&]() {
        return py::exception<qelvarn::DatabaseLockedError>(m, "DatabaseLockedError",
                                                           PyExc_RuntimeError);
    });
    m.attr("DatabaseLockedError") = db_locked.get_stored();

    // Failures reach Python as exceptions (H5Error carries HDF5's own reason),
    // never as stack dumps on the error stream.
    qelvarn::silenceH5AutoPrint();
    // Any exception type not caught below leaves this lambda again, and pybind11 passes it to the
    // next registered translator, including its built-in mappings.
    py::register_exception_translator([](std::exception_ptr p) {
        // Checked before looking at p, so a sink error parked during unwinding replaces whatever
        // the call threw, of any type.
        if (raiseHeldSinkError()) return;
        try {
            // A null exception_ptr rethrows nothing, so the translator leaves the error unset.
            if (p) std::rethrow_exception(p);
        } catch (const FileNotFoundException& e) {
            py::set_error(file_not_found.get_stored(), e.what());
        } catch (const qelvarn::DamagedFileError& e) {
            py::set_error(damaged_file.get_stored(), e.what());
        } catch (const qelvarn::DatabaseLockedError& e) {
            py::set_error(db_locked.get_stored(), e.what());
        }
    });

    // Uses the reStructuredText block from pythonDocString.h.
    m.doc() = docstrings::module_doc;

    // The bit string is taken by value and passed straight to utils.
    m.def("getCompactFingerPrintArray",
          [](std::string bit_string) { return utils::getCompactFingerPrintArray(bit_string); });
    m.def("doBitwiseAndGetOnesCount", &utils::bitwiseAndPopcount);
    // The two arrays are the CSR form of the neighbour matrix: row i's neighbours are
    // indices[indptr[i]:indptr[i+1]].
    m.def(
        "_butina",
        [](const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& indptr,
           const py::array_t<int32_t, py::array::c_style | py::array::forcecast>& indices) {
            // forcecast converts other integer dtypes and c_style forces a contiguous copy when
            // needed, so only the dimension count is left to check. A 2-D array is refused here.
            if (indptr.ndim() != 1 || indices.ndim() != 1)
                throw std::invalid_argument("indptr and indices must be one-dimensional");
            // Declared outside the block so that the result survives after the GIL is taken back.
            qelvarn::ButinaResult r;
            {
                // Inside this block only raw pointers into the two argument arrays are used. The
                // arrays themselves stay alive because they are arguments of the call.
                py::gil_scoped_release release;
                r = qelvarn::butina(indptr.data(), static_cast<size_t>(indptr.size()),
                                    indices.data(), static_cast<size_t>(indices.size()));
            }
            // The four result vectors are moved into numpy without copies, in the tuple order the
            // docstring gives.
            return py::make_tuple(ownedArray(std::move(r.labels)),
                                  ownedArray(std::move(r.centroid)),
                                  ownedArray(std::move(r.members)),
                                  ownedArray(std::move(r.offsets)));
        },
        py::arg("indptr"), py::arg("indices"),
        "Taylor-Butina clusters of a symmetric neighbour matrix given as CSR indptr and "
        "indices: (labels int64, centroid uint8, members int64, offsets int64), cluster k "
        "being members[offsets[k]:offsets[k + 1]], centroid first.",
        Deliver());

    m.def("get_lock_timeout", &qelvarn::lockTimeout,
          "Seconds a store or engine waits for the database lock (QELVARN_LOCK_TIMEOUT, "
          "default 5).");
    m.def("set_lock_timeout", &qelvarn::setLockTimeout, py::arg("seconds"),
          "Sets the seconds to wait for the database lock (0: do not wait).");
    m.def("get_disk_cache_size", &qelvarn::diskCacheBytes,
          "Bytes of decoded member chunks a disk-mode engine keeps between queries at most "
          "(QELVARN_DISK_CACHE_MB mebibytes, default 64 MiB; an engine left to the default "
          "keeps no more than its database's members).");
    m.def("set_disk_cache_size", &qelvarn::setDiskCacheBytes, py::arg("nbytes"),
          "Sets the bytes of decoded member chunks each disk-mode engine opened afterwards "
          "keeps (0: keep none).");
    // Reads the process-wide setting described in the docstring; it is not per engine.
    m.def("get_search_threads", &qelvarn::searchThreads,
          "Threads one search query may spread over: 0 for automatic (set_search_threads, "
          "else QELVARN_SEARCH_THREADS, else 0).");
    m.def("set_search_threads", &qelvarn::setSearchThreads, py::arg("n"),
          "Sets the threads one search query may spread over, for every engine: 1 keeps each "
          "query on its caller's thread, n > 1 uses up to n, and 0 (automatic) uses the CPUs "
          "this process may run on (while the system's load average is below their number) "
          "for queries that have walked long enough to pay for it. A batch "
          "search runs each of its queries on one thread, as it spreads the queries over the "
          "cores itself. Results are the same whatever the setting.");
    // Exposes a counter, so tests can see whether queries were actually split across helper
    // threads.
    m.def("_search_helper_parts", &qelvarn::helperPartsRun,
          "Testing: parts of queries that helper threads have run in this process.");
    m.def(
        "_decode_member_chunk",
        [](const py::bytes& stored, uint64_t chunkWords) {
            namespace ch = qelvarn::chunks;
            // Accepts 1 to 16,777,216 words inclusive. At the top of that range the output buffer
            // below is 16,777,216 × 8 = 134,217,728 bytes (128 MiB).
            if (chunkWords == 0 || chunkWords > (uint64_t{1} << 24)) {
                throw std::invalid_argument("chunk_words must be 1 to 2**24");
            }
            // Converting py::bytes to std::string copies the data, so the decoder reads a buffer
            // that no Python object owns.
            const std::string in = stored;
            // The filter list fixes the members' pipeline: shuffle, then deflate, then a
            // Fletcher32 checksum.
            const ch::WordCodec codec{
                chunkWords, {ch::Filter::Shuffle, ch::Filter::Deflate, ch::Filter::Fletcher32}, 1};
            std::vector<uint64_t> words(chunkWords);
            // Snapshot of the counters taken by value. The reference taken after decoding shows
            // the counters as decode left them.
            const ch::LiteralInflateCounts before = ch::literalInflateCounts();
            ch::decode(codec, reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0,
                       words.data());
            const ch::LiteralInflateCounts& after = ch::literalInflateCounts();
            // split is tested first, then serial. If neither counter moved, libdeflate did the
            // inflating.
            const char* how = after.split != before.split     ? "split"
                              : after.serial != before.serial ? "serial"
                                                              : "general";
            // The words' bytes are returned in the machine's native byte order, chunkWords × 8
            // bytes in total.
            return py::make_tuple(
                py::bytes(reinterpret_cast<const char*>(words.data()), chunkWords * 8), how);
        },
        py::arg("stored"), py::arg("chunk_words"),
        "Testing: one stored chunk of the members' pipeline (shuffle, deflate, Fletcher32) "
        "decoded to its words' bytes, and how it was inflated: \"split\" or \"serial\" by "
        "our literal inflater, \"general\" by libdeflate. A damaged chunk raises "
        "RuntimeError.");
    m.def("lock_path", &qelvarn::DbLock::lockPath, py::arg("filename"),
          "The lock file beside a database.");
    m.def("journal_path", &qelvarn::journal::journalPath, py::arg("filename"),
          "The rollback journal beside a database (present only during a write).");
    m.def(
        "set_message_sink",
        [](py::object sink) {
            // Refused before any state changes, so a bad argument leaves the current sink in
            // place.
            if (!sink.is_none() && !PyCallable_Check(sink.ptr())) {
                throw py::type_error("the message sink must be callable or None");
            }
            // What is queued goes where it was meant to go.
            auto raised = deliverMessages();
            // None is returned when no sink was set, which is the printing mode.
            py::object previous = messageSink() ? messageSink() : py::none();
            // None is stored as a null py::object, so the !messageSink() tests elsewhere see "no
            // sink".
            messageSink() = sink.is_none() ? py::object() : sink;
            // Queueing is on only while a sink exists, so with None the library's messages are no
            // longer queued for delivery.
            qelvarn::messages::setQueued(!sink.is_none());
            // Raised after the swap: the new sink is installed even when the old one raised, but
            // the previous sink is then not returned.
            if (raised) throw std::move(*raised);
            return previous;
        },
        py::arg("sink"),
        "Sends the library's messages to sink(stream, line) instead of printing them: stream "
        "is 'stdout' for progress lines and 'stderr' for warnings and notes, line has no "
        "newline. Lines are handed over when the native call that wrote them returns; an "
        "exception the sink raises (a signal handler's, say) is then raised by that call, once "
        "every line is handed over. None restores printing. Returns the previous sink (None "
        "when printing).");
    m.def("_inject_write_failure", &qelvarn::journal::injectWriteFailure, py::arg("writes"),
          "Testing: after `writes` more writes, database writes fail as on a full disk "
          "(negative: off).");

    {
        // The file's names and limits, for the package to read rather than repeat.
        namespace n = qelvarn::names;
        namespace l = qelvarn::limits;
        // Each C string is turned into a Python str when it is assigned into the dict.
        py::dict names;
        for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"magic_key", n::kMagicKey}, {"magic_value", n::kMagicValue},
                 {"mol_id_max_length", n::kMolIdMaxLength}, {"fp_size", n::kFpSize},
                 {"cfp_size", n::kCFPSize}, {"cfp_popcount_index", n::kCFPPopCountIndex},
                 {"mol_id_offset", n::kMolIdOffset}, {"threshold", n::kThreshold},
                 {"fp_params", n::kFpParams}, {"info", n::kInfo},
                 {"popcount_array", n::kPopCountArray}, {"popcount_bins", n::kPopCountBins},
                 {"bin_prefix", n::kBinPrefix}, {"cfp_data", n::kCfpData},
                 {"clusters", n::kClusters}, {"cluster_ids", n::kClusterIds},
                 {"cluster_fp", n::kClusterFP}, {"members", n::kMembers},
                 {"mol_table", n::kMolTable}, {"mol_id_index_table", n::kMolIdIndexTable},
                 {"lock_suffix", n::kLockSuffix}, {"journal_suffix", n::kJournalSuffix}}) {
            names[key] = value;
        }
        // Published as qelvarnLib.file_names.
        m.attr("file_names") = names;
        py::dict limits;
        limits["max_mol_id_chars"] = l::kMaxMolIdChars;
        limits["max_fp_words"] = l::kMaxFpWords;
        limits["id_field"] = l::kIdField;
        limits["smiles_field"] = l::kSmilesField;
        // Derived as one less than the SMILES field width rather than read from its own constant.
        limits["max_smiles_bytes"] = l::kSmilesField - 1;
        limits["fps_per_cluster_chunk"] = l::kFpsPerClusterChunk;
        limits["fps_per_member_chunk"] = l::kFpsPerMemberChunk;
        limits["table_chunk_records"] = l::kTableChunkRecords;
        // Published as qelvarnLib.limits.
        m.attr("limits") = limits;
    }

    namespace d = docstrings;
    // reference_internal ties the lifetime of a returned reference to the object it came from,
    // keeping the store or engine alive while the value is held.
    const auto internal = py::return_value_policy::reference_internal;
    // Shared holders: an engine and the Python object of its store both own the
    // store, so a reference taken from fp_store outlives the engine safely.
    py::class_<FingerprintStore, std::shared_ptr<FingerprintStore>>(m, "FingerprintStore")
        .def(py::init([](const std::string& filename, int molIdMaxChars, const std::string& mode,
                         int fpSize, std::string fpParams, std::string info,
                         float clusterThreshold, const std::string& clusterMode,
                         bool clusterParallel) {
                 // The texts become enums here; the store never sees a string mode.
                 qelvarn::StoreOptions o;
                 o.filename = filename;
                 // Converts the mode text to an enum before the store is built.
                 o.mode = qelvarn::parseStoreMode(mode);
                 o.molIdMaxLength = molIdMaxChars;
                 o.fpBits = fpSize;
                 o.fpParams = std::move(fpParams);
                 o.info = std::move(info);
                 o.clusterThreshold = clusterThreshold;
                 // Converts the cluster mode text to an enum in the same way.
                 o.clusterMode = qelvarn::parseClusterMode(clusterMode);
                 o.clusterParallel = clusterParallel;
                 // Built with make_shared to match the shared_ptr holder, so the engine and this
                 // Python object can share one store.
                 return std::make_shared<FingerprintStore>(o);
             }),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r",
             py::arg("fpSize") = 1024, py::arg("fp_params") = "", py::arg("info") = "",
             py::arg("cluster_threshold") = 0.15, py::arg("cluster_mode") = "memory",
             py::arg("cluster_parallel") = false,
             // Opening may wait for the database lock: other threads run meanwhile.
             DeliverNoGil())
        .def_property_readonly("fp_params_json", &FingerprintStore::getFingerprintParameters,
                               internal, d::fp_params_json)
        .def_property_readonly("info", &FingerprintStore::getInfo, internal, d::info)
        .def_property_readonly("mol_id_max_chars", &FingerprintStore::getMolIdMaxLength, internal,
                               d::mol_id_max_chars)
        .def_property_readonly("fp_bits_size", &FingerprintStore::getFPBitsSize, internal,
                               d::fp_bits_size)
        .def_property_readonly("inner_clustering_threshold",
                               &FingerprintStore::getInnerClusteringThreshold, internal,
                               d::inner_clustering_threshold)
        .def_property_readonly("num_mols", &FingerprintStore::getNumberOfMolecules, internal,
                               d::num_mols)
        .def("set_info", &FingerprintStore::setInfo, d::set_info, Deliver())
        .def("append_fingerprints", &FingerprintStore::AppendFingerprints, d::append_fingerprints,
             Deliver())
        .def(
            "append_packed",
            [](FingerprintStore& s, const std::vector<std::string>& ids,
               const py::array_t<uint64_t, py::array::c_style>& words,
               const std::vector<std::string>& smiles) {
                // Words per row are the bit size divided by 64. For example, 1024 bits gives 16
                // words, so words must have shape (n, 16).
                const auto fpWords = static_cast<py::ssize_t>(s.getFPBitsSize() / 64);
                // The dtype and C order are already enforced by the array_t type (no forcecast),
                // so only the shape is checked here.
                if (words.ndim() != 2 || words.shape(1) != fpWords) {
                    throw std::invalid_argument(
                        "append_packed needs the fingerprints as a 2-D array of " +
                        std::to_string(fpWords) + " uint64 words per row");
                }
                // The pointer and row count are taken while the GIL is held. The ids and smiles
                // have already been converted to std::vector, so no Python object is touched after
                // the release.
                const uint64_t* data = words.data();
                const auto rows = static_cast<size_t>(words.shape(0));
                // The release lasts until the lambda returns, so the GIL is held again before the
                // guard delivers messages.
                py::gil_scoped_release unlocked;
                s.appendPacked(ids, data, rows, smiles);
            },
            py::arg("ids"), py::arg("words"), py::arg("smiles"), Deliver(),
            "Appends molecules whose fingerprints are packed: row i of words (a C-ordered "
            "uint64 array, one word per 64 bits, the first bit of each the word's most "
            "significant) is the fingerprint of ids[i] with SMILES smiles[i]. Checked as "
            "append_fingerprints checks its tuples, and written the same way.")
        .def("perform_clustering_write", &FingerprintStore::performInnerClusteringAndWrite,
             DeliverNoGil(), d::perform_clustering_write)
        .def("redo_clustering_write", &FingerprintStore::reDoInnerClusteringInMemory,
             DeliverNoGil(), d::redo_clustering_write)
        .def("recluster_bins", &FingerprintStore::reclusterBins, py::arg("popcounts"),
             DeliverNoGil(),
             "Cluster the given popcount bins again, whatever their markers say (repairs).")
        .def("magic_number_exists", &FingerprintStore::magicNumberExists, d::magic_number_exists,
             Deliver())
        .def(
            "set_magic_number",
            [](FingerprintStore& s) {
                // The result of setMagicNumber is not used, so Python gets True whenever this call
                // does not throw.
                s.setMagicNumber();
                return true;
            },
            d::set_magic_number, Deliver())
        .def("get_smiles_for_id", &FingerprintStore::getSmilesFromID, d::get_smiles_for_id,
             Deliver())
        .def("build_mol_id_to_index_map", &FingerprintStore::buildMolIdToIndexMap,
             d::build_mol_id_to_index_map, Deliver())
        .def("build_mol_id_index_table", &FingerprintStore::buildMolIdIndexTable,
             d::build_mol_id_index_table, Deliver())
        .def("update_fingerprints", &FingerprintStore::updateFingerprints, d::update_fingerprints,
             Deliver())
        .def("delete_fingerprints", &FingerprintStore::deleteFingerprints, py::arg("ids"),
             DeliverNoGil(),
             "Deletes the molecules of the given identifiers in one transaction and re-clusters "
             "their popcount bins. Identifiers that are not stored are skipped and returned, "
             "in the order given; a repeated identifier is deleted once.")
        .def("get_molecules", &FingerprintStore::getMolecules, py::arg("ids"),
             DeliverNoGil(),
             "The stored molecule of each identifier as (identifier, bit string, SMILES), "
             "or None when it is not stored.")
        .def("read_molecules", &FingerprintStore::readMolecules, py::arg("start"),
             py::arg("count"), DeliverNoGil(),
             "Molecules of the table rows start to start + count - 1 (fewer at its end), in "
             "table order, as (identifier, bit string, SMILES).")
        .def("mol_ids", &FingerprintStore::getMolIds, DeliverNoGil(),
             "Every stored identifier, in table order.")
        .def("bin_summary", &FingerprintStore::binSummary,
             DeliverNoGil(),
             "Per popcount bin: (popcount, clusters, clustered at the store's threshold).")
        .def("load_data_in_memory", &FingerprintStore::loadDataInMemory, d::load_data_in_memory,
             Deliver())
        .def("close", &FingerprintStore::close, d::store_close, Deliver())
        .def("get_smiles_for_ids", &FingerprintStore::getSmilesForIds, py::arg("ids"),
             "SMILES of many identifiers, with one opening of the file ('' when unknown).",
             Deliver())
        .def("begin_transaction", &FingerprintStore::beginTransaction,
             "Starts a transaction: the write operations until commit() reach the file together "
             "or not at all (rollback(), an error, or closing the store undoes them).", Deliver())
        .def("commit", &FingerprintStore::commit,
             "Makes the open transaction's writes durable.", Deliver())
        .def("rollback", &FingerprintStore::rollback,
             "Undoes the open transaction's writes; the store stays open.", Deliver())
        .def_property_readonly("in_transaction", &FingerprintStore::inTransaction,
                               "Whether a transaction is open.");

    // Registered in Python as FPSearchEngineBase. It has the same shared_ptr holder as the store,
    // so it can hand out its store.
    py::class_<FPSearchEngine, std::shared_ptr<FPSearchEngine>>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, const std::string& mode) {
                 // Converts the mode text to an enum before the engine opens the file.
                 return std::make_shared<FPSearchEngine>(filename, FPSearchEngine::parseMode(mode));
             }),
             py::arg("filename"), py::arg("mode") = "memory",
             DeliverNoGil())
        .def_property_readonly(
            "fp_store", [](const FPSearchEngine& e) { return e.store(); }, d::fp_store)
        .def_property_readonly("num_mols", &FPSearchEngine::getNumberOfMolecules, internal,
                               d::num_mols)
        .def("close", &FPSearchEngine::close, d::engine_close, Deliver())
        .def("_search",
             py::overload_cast<const std::string&, float, int>(&FPSearchEngine::search),
             DeliverNoGil(),
             d::search)
        .def("_batch_search",
             py::overload_cast<const std::vector<std::string>&, float, int>(
                 &FPSearchEngine::batchSearch),
             DeliverNoGil(), d::batch_search)
        .def(
            "_search_metric",
            [](FPSearchEngine& e, const std::string& query, const std::string& metric,
               float threshold, int limits, double alpha, double beta) {
                // The metric is parsed while the GIL is held, so an unknown name raises ValueError
                // before any search work starts.
                const auto spec = metricSpec(metric, alpha, beta);
                py::gil_scoped_release release;
                // The hit list is returned after the release ends and is converted to Python
                // objects with the GIL held.
                return e.search(query, threshold, limits, spec);
            },
            py::arg("query"), py::arg("metric"), py::arg("threshold"), py::arg("limits"),
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            "Hits of one query under a metric ('tanimoto', 'tversky', 'dice', 'substructure'), "
            "best first; at most `limits` of them unless it is negative. Tversky weighs the "
            "query's own bits by alpha and the molecule's by beta; 'substructure' ignores the "
            "threshold and finds the molecules that set every query bit (score 1).", Deliver())
        .def(
            "_batch_search_metric",
            [](FPSearchEngine& e, const std::vector<std::string>& queries,
               const std::string& metric, float threshold, int limits, double alpha,
               double beta) {
                // Same order as the single query: the metric is checked first, then the GIL is
                // released for the whole batch.
                const auto spec = metricSpec(metric, alpha, beta);
                py::gil_scoped_release release;
                return e.batchSearch(queries, threshold, limits, spec);
            },
            py::arg("queries"), py::arg("metric"), py::arg("threshold"), py::arg("limits"),
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            "_search_metric for many queries at once: one list per query, in order, each "
            "equal to the single search's.",
            Deliver())
        .def("_matrix_ids", &FPSearchEngine::matrixIds, DeliverNoGil(),
             "Identifiers of the rows and columns of the engine's similarity matrices: popcount "
             "bins ascending, each bin's molecules in stored order.")
        .def(
            "_similarity_rows",
            [](FPSearchEngine& e, float threshold, const std::string& metric, double alpha,
               double beta, uint64_t row_begin, uint64_t row_end, bool triangle) {
                // The metric is checked before the GIL is released.
                const auto spec = metricSpec(metric, alpha, beta);
                PairRows rows;
                {
                    py::gil_scoped_release release;
                    // The matrix rows are built without the GIL. The block closes before
                    // csrArrays, because creating numpy arrays needs the GIL.
                    rows = e.similarityRows(threshold, spec, row_begin, row_end, triangle);
                }
                return csrArrays(std::move(rows));
            },
            py::arg("threshold"), py::arg("metric"), py::arg("alpha"), py::arg("beta"),
            py::arg("row_begin"), py::arg("row_end"), py::arg("triangle"),
            "Rows [row_begin, row_end) of the database's matrix against itself as "
            "(indptr int64, indices int32, scores float32): the pairs at or above the "
            "threshold, without the diagonal; with triangle, only columns after the row.",
            Deliver())
        .def(
            "_query_rows",
            [](FPSearchEngine& e, const std::vector<std::string>& queries, float threshold,
               const std::string& metric, double alpha, double beta) {
                // The metric is checked before the GIL is released.
                const auto spec = metricSpec(metric, alpha, beta);
                PairRows rows;
                {
                    py::gil_scoped_release release;
                    // The query rows are built without the GIL. The arrays are created only after
                    // the lock is taken back.
                    rows = e.queryRows(queries, threshold, spec);
                }
                return csrArrays(std::move(rows));
            },
            py::arg("queries"), py::arg("threshold"), py::arg("metric"), py::arg("alpha"),
            py::arg("beta"),
            "One row per query against the database, as _similarity_rows gives them.",
            Deliver());
}
