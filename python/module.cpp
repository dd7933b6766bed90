// The Python module fairpack: the engine's decisions and tables, called as
// they are. Python's objects are turned into the engine's values and back;
// the lines, the values read back from them, the records and every
// message come from the engine.
#include <cxxabi.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bounds.h"
#include "budgets.h"
#include "command_line.h"
#include "decision.h"
#include "decision_batch.h"
#include "explain.h"
#include "metrics.h"
#include "module_programs.h"
#include "params.h"
#include "placements.h"
#include "program.h"
#include "record_table.h"
#include "records.h"
#include "summary.h"
#include "sweep.h"
#include "table_reader.h"
#include "version.h"

namespace py = pybind11;

namespace fairpack {
namespace {

// A wait for threads looks at Python's signals this often, so that Ctrl-C
// is answered within a fraction of its 0.2 s.
constexpr int signal_look_ms = 20;

// The interpreter's thread that started the module: the one that ends the
// interpreter.
unsigned long interpreter_thread = 0;

// Every stretch of work without the GIL goes through without_gil, which
// takes the GIL back with take_gil_back. While the interpreter ends, a
// thread of Python's other than the ending one (a daemon thread) that asks
// for the GIL is ended by Python by unwinding its stack, which would take
// our threads, locks and objects with it (and end the process where it
// meets a destructor). Such a thread winds its work down first and then
// waits, without the GIL, for the process to end.
[[noreturn]] void outlive_interpreter() {
  for (;;) pause();
}

void take_gil_back(PyThreadState* saved, const std::function<void()>& wind_down) {
  if (_Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != interpreter_thread) {
    if (wind_down) wind_down();
    outlive_interpreter();
  }
  // The interpreter may begin to end between the look and the taking: then
  // Python ends this thread inside the taking (pthread_exit), and its
  // unwinding is caught here, before it meets a frame of ours. It is never
  // let go of: the thread waits in the handler for the process's end.
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    if (wind_down) wind_down();
    outlive_interpreter();
  }
}

// Runs work with the GIL released and takes it back, also when work
// throws; wind_down stops what work left running when the interpreter
// ends meanwhile.
template <typename Work>
void without_gil(Work&& work, const std::function<void()>& wind_down = {}) {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    take_gil_back(saved, wind_down);
    throw;
  }
  take_gil_back(saved, wind_down);
}

// Waits for done() with the GIL released, looking at Python's signals
// between short waits; on a signal's exception calls stop() (without the
// GIL) and rethrows it. stop() also winds the work down when the
// interpreter ends.
template <typename Done, typename Wait, typename Stop>
void wait_answering_signals(Done done, Wait wait, Stop stop) {
  const std::function<void()> wind_down = stop;
  for (;;) {
    bool finished = false;
    without_gil(
        [&] {
          if (!done()) wait();
          finished = done();
        },
        wind_down);
    if (finished) return;
    if (PyErr_CheckSignals() != 0) {
      without_gil(stop);
      throw py::error_already_set();
    }
  }
}

// An instance of a named tuple type from its fields, made as the type's
// _make makes it (tuple.__new__) and without running Python code, so that
// a long call never lets the GIL go on its own.
py::object named_tuple(const py::object& type, const py::tuple& fields) {
  const py::tuple args = py::make_tuple(fields);
  PyObject* made =
      PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(type.ptr()), args.ptr(), nullptr);
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Raised for a scenario the walk does not admit; a ValueError.
PyObject* not_admitted_type = nullptr;

[[noreturn]] void throw_value_error(const std::string& why) { throw py::value_error(why); }

const variant_profile& profile_named(const py::handle& program) {
  if (!py::isinstance<py::str>(program)) {
    throw py::type_error("program must be a str, not " +
                         std::string(py::str(py::type::handle_of(program).attr("__name__"))));
  }
  const std::string name = program.cast<std::string>();
  std::string names;
  for (const variant_profile* p : module_programs) {
    if (p->fixed_scenario) continue;
    if (name == p->name) return *p;
    names += (names.empty() ? "'" : " or '") + std::string(p->name) + "'";
  }
  throw_value_error("program must be " + names + ", not '" + shown_argument(name) + "'");
}

// A whole number of Python (an int, or anything with __index__ but a
// bool's cousins float and str), as a 64-bit value; beyond 64 bits the
// nearest one, which every check refuses.
py::object whole_index(const py::handle& value, const char* what) {
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  return index;
}

long long whole_number(const py::handle& value, const char* what) {
  const py::object index = whole_index(value, what);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return v;
}

// A real number of Python: a float, an int or anything that converts
// itself to a float (numpy's float32), but not a str.
float real_number(const py::handle& value, const char* what) {
  const PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
  if (!PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr()) &&
      (number == nullptr || number->nb_float == nullptr)) {
    throw py::type_error(std::string(what) + " must be a float, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // Rounded to single precision, as the command line rounds its text.
  return static_cast<float>(v);
}

// The rule of the alternative, by its name.
alternative_rule rule_named(const py::handle& name) {
  if (!py::isinstance<py::str>(name)) {
    throw py::type_error("alternative must be a str, not " +
                         std::string(py::str(py::type::handle_of(name).attr("__name__"))));
  }
  const std::string text = name.cast<std::string>();
  alternative_rule rule = default_alternative_rule;
  if (!read_alternative_rule(text, rule)) {
    throw_value_error("alternative must be " + alternative_rule_names("'") + ", not '" +
                      shown_argument(text) + "'");
  }
  return rule;
}

// A bool argument, named.
bool flag_of(const py::handle& given, const char* name) {
  if (!PyBool_Check(given.ptr())) {
    throw py::type_error(std::string(name) + " must be a bool, not " +
                         std::string(py::str(py::type::handle_of(given).attr("__name__"))));
  }
  return given.ptr() == Py_True;
}

run_params params_of(const py::handle& m, const py::handle& r, const py::handle& omega,
                     const py::handle& epsilon, const py::handle& alternative,
                     const py::handle& scores, const py::handle& tradeoff) {
  // Checked in the words of the values given, at any size.
  const py::object mv = whole_index(m, "m");
  const py::object rv = whole_index(r, "r");
  if (const std::string why = parameter_refusal(py::str(mv), py::str(rv)); !why.empty()) {
    throw_value_error(why);
  }
  run_params params;
  params.m = static_cast<int>(mv.cast<long long>());
  params.r = static_cast<int>(rv.cast<long long>());
  params.omega = real_number(omega, "omega");
  params.epsilon = real_number(epsilon, "epsilon");
  params.alternative = rule_named(alternative);
  params.scores = flag_of(scores, "scores");
  params.tradeoff = flag_of(tradeoff, "tradeoff");
  return params;
}

// compact=: the whole numbers of records as int32, or in the smallest type.
whole_numbers wholes_of(const py::handle& compact) {
  if (!PyBool_Check(compact.ptr())) {
    throw py::type_error("compact must be a bool, not " +
                         std::string(py::str(py::type::handle_of(compact).attr("__name__"))));
  }
  return compact.ptr() == Py_True ? whole_numbers::compact : whole_numbers::int32;
}

// The tables of a program's parameters, prepared without the GIL (or
// kept by the engine from an earlier call).
std::shared_ptr<decision_set> set_for(const variant_profile& profile, const run_params& params) {
  std::shared_ptr<decision_set> set;
  without_gil([&] { set = decision_set_for(profile, params, slurm_task_cpus()); });
  if (!set) throw std::runtime_error("the decision was stopped");
  return set;
}

// The fields of a scenario from any sequence of ints; each keeps its text
// for the messages.
std::vector<scenario_field> scenario_of(const py::handle& given, const variant_profile& profile) {
  if (py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given) ||
      !PySequence_Check(given.ptr())) {
    throw py::type_error("scenario must be a sequence of ints, not " +
                         std::string(py::str(py::type::handle_of(given).attr("__name__"))));
  }
  const py::sequence items = py::reinterpret_borrow<py::sequence>(given);
  std::vector<scenario_field> fields;
  for (const py::handle item : items) {
    const long long v = whole_number(item, "a scenario field");
    fields.push_back(
        {static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)), std::string(py::str(item))});
  }
  const std::size_t count = 2 * static_cast<std::size_t>(profile.occupied_bins) + 2;
  if (fields.size() != count) {
    throw_value_error(scenario_count_refusal(profile, std::to_string(fields.size())));
  }
  return fields;
}

scenario admitted_scenario(const std::vector<scenario_field>& fields, const run_params& params,
                           const variant_profile& profile) {
  scenario s;
  const scenario_check check = check_scenario(fields, params, profile, s);
  switch (check.verdict) {
    case scenario_verdict::admitted:
      return s;
    case scenario_verdict::not_admitted:
      PyErr_SetString(not_admitted_type, check.why.c_str());
      throw py::error_already_set();
    default:
      throw_value_error(check.why);
  }
}

// The named tuples of a program's decisions and of its explained rows.
py::object decision_type(const variant_profile& profile, line_extras extras) {
  // Kept for the interpreter's life, never destroyed: not after it either.
  static py::dict& types = *new py::dict();  // NOLINT(cppcoreguidelines-owning-memory)
  const py::str key(std::string(profile.name) + (extras.scores ? " scores" : "") +
                    (extras.tradeoff ? " tradeoff" : ""));
  if (types.contains(key)) return types[key];
  column columns[columns_max];
  const int count = table_columns(profile, columns, extras);
  py::list names;
  for (int c = 0; c < count; ++c) names.append(columns[c].name);
  names.append("placement");
  names.append("line");
  py::object type = py::module_::import("collections").attr("namedtuple")("Decision", names);
  type.attr("__doc__") = std::string("The decision of one scenario of ") + profile.name +
                         ": the table's columns, the placement as a tuple (p1_1, p2_1, ...), "
                         "and line, the table's line for the scenario without its line feed.";
  type.attr("__module__") = "fairpack";
  types[key] = type;
  return type;
}

py::object explained_type(const variant_profile& profile) {
  static py::dict& types = *new py::dict();  // NOLINT(cppcoreguidelines-owning-memory)
  const py::str key(profile.name);
  if (types.contains(key)) return types[key];
  py::list names;
  for (int c = 0; c < explain_columns(profile); ++c) names.append(explain_column_name(profile, c));
  py::object type = py::module_::import("collections").attr("namedtuple")("Placement", names);
  type.attr("__doc__") = std::string("One maximum-fill placement of a scenario of ") +
                         profile.name +
                         ", its metrics as printed, chosen: \"best\", "
                         "\"alternative\" or \"\", and alternative_by: the rules that would "
                         "take it as the alternative.";
  type.attr("__module__") = "fairpack";
  types[key] = type;
  return type;
}

py::object decision_of(const variant_profile& profile, line_extras extras, const char* line,
                       std::size_t length) {
  column columns[columns_max];
  const int count = table_columns(profile, columns, extras);
  line_values values{};
  if (!read_line_values(line, length, columns, count, 0, values)) {
    throw std::runtime_error("a result line could not be read back");
  }
  py::tuple fields(static_cast<std::size_t>(count) + 2);
  py::tuple placement(2 * static_cast<std::size_t>(profile.bin_count));
  const int placement_first = demand_column(profile) + 2;
  for (int c = 0; c < count; ++c) {
    py::object v;
    switch (columns[c].kind) {
      case column_kind::metric:
      case column_kind::tradeoff:
        v = py::float_(static_cast<double>(values.metric[c]));
        break;
      case column_kind::flag:
        v = py::bool_(values.whole[c] != 0);
        break;
      default:
        v = py::int_(values.whole[c]);
        break;
    }
    if (c >= placement_first && c < placement_first + 2 * profile.bin_count) {
      placement[static_cast<std::size_t>(c - placement_first)] = v;
    }
    fields[static_cast<std::size_t>(c)] = v;
  }
  fields[static_cast<std::size_t>(count)] = placement;
  fields[static_cast<std::size_t>(count) + 1] = py::str(line, length > 0 ? length - 1 : 0);
  return named_tuple(decision_type(profile, extras), fields);
}

// One scenario asked about, as decide and explain take it: the program,
// the run's parameters and the admitted scenario, each checked.
struct asked_scenario {
  const variant_profile& profile;
  run_params params;
  scenario s;
};
asked_scenario asked(const py::object& program, const py::object& m, const py::object& r,
                     const py::object& given, const py::object& omega, const py::object& epsilon,
                     const py::object& alternative, const py::object& scores,
                     const py::object& tradeoff) {
  const variant_profile& profile = profile_named(program);
  const run_params params = params_of(m, r, omega, epsilon, alternative, scores, tradeoff);
  return {profile, params, admitted_scenario(scenario_of(given, profile), params, profile)};
}

py::object decide(const py::object& program, const py::object& m, const py::object& r,
                  const py::object& scenario_fields_given, const py::object& omega,
                  const py::object& epsilon, const py::object& alternative,
                  const py::object& scores, const py::object& tradeoff) {
  const asked_scenario a =
      asked(program, m, r, scenario_fields_given, omega, epsilon, alternative, scores, tradeoff);
  const std::shared_ptr<decision_set> set = set_for(a.profile, a.params);
  char line[line_bytes_max];
  const char* end = nullptr;
  without_gil([&] {
    std::unique_ptr<decision_maker> maker = set->take_maker();
    end = maker->put_line(a.s, line);
    set->give_back(std::move(maker));
  });
  if (end == nullptr) throw std::runtime_error("the decision was stopped");
  return decision_of(a.profile, extras_of(a.params), line, static_cast<std::size_t>(end - line));
}

py::list explain(const py::object& program, const py::object& m, const py::object& r,
                 const py::object& scenario_fields_given, const py::object& omega,
                 const py::object& epsilon, const py::object& alternative) {
  const asked_scenario a = asked(program, m, r, scenario_fields_given, omega, epsilon, alternative,
                                 py::bool_(false), py::bool_(false));
  const variant_profile& profile = a.profile;
  const py::object type = explained_type(profile);
  // The placements are walked and scored without the GIL, then made rows.
  struct walked {
    placement p;
    metric_record rec;
    std::string chosen;
    std::string taken_by;
  };
  std::vector<walked> placements;
  char line[line_bytes_max];
  const char* end = nullptr;
  without_gil([&] {
    end = explain_rows(a.params, profile, a.s, line,
                       [&](const placement& p, const metric_record& rec, const char* chosen,
                           const char* taken_by, float) {
                         placements.push_back({p, rec, chosen, taken_by});
                         return true;
                       });
  });
  py::list rows;
  for (const walked& w : placements) {
    py::tuple row(static_cast<std::size_t>(explain_columns(profile)));
    std::size_t at = 0;
    for (int b = 0; b < profile.bin_count; ++b) {
      row[at++] = py::int_(w.p.p1[b]);
      row[at++] = py::int_(w.p.p2[b]);
    }
    const metric_record& rec = w.rec;
    for (const metric_column& column : explain_metric_columns) {
      row[at++] = py::float_(static_cast<double>(printed_value(rec.*column.value)));
    }
    row[at++] = py::str(w.chosen);
    row[at] = py::str(w.taken_by);
    rows.append(named_tuple(type, row));
  }
  if (end == nullptr) throw std::runtime_error("the explanation was stopped");
  return rows;
}

// A numpy dtype of fields at their offsets, bytes a record; format gives a
// field's numpy type.
template <typename Fields, typename Format>
py::dtype packed_dtype(const Fields& fields, int bytes, Format format) {
  py::list names;
  py::list formats;
  py::list offsets;
  for (const auto& f : fields) {
    names.append(f.name);
    formats.append(format(f));
    offsets.append(f.offset);
  }
  py::dict description;
  description["names"] = names;
  description["formats"] = formats;
  description["offsets"] = offsets;
  description["itemsize"] = bytes;
  return py::dtype::from_args(description);
}

py::dtype record_dtype(const record_layout& layout) {
  return packed_dtype(std::span<const record_field>(layout.fields, layout.fields + layout.count),
                      layout.bytes, [](const record_field& f) { return std::string(1, f.type); });
}

// threads=: a count of threads, at most workers_max; None, the engine's
// rule (0).
int workers_of(const py::object& threads) {
  if (threads.is_none()) return 0;
  const long long t = whole_number(threads, "threads");
  if (t < 1) throw_value_error("threads must be at least 1, not " + std::to_string(t));
  return static_cast<int>(std::min<long long>(t, workers_max));
}

// The scenarios of decide_many as numpy holds them: any integer type of
// the machine's byte order, any strides.
struct scenario_rows {
  const char* data;
  py::ssize_t row_stride;
  py::ssize_t field_stride;
  int itemsize;
  bool is_signed;
  long long at(std::size_t row, std::size_t field) const {
    const char* p = data + static_cast<py::ssize_t>(row) * row_stride +
                    static_cast<py::ssize_t>(field) * field_stride;
    switch (itemsize) {
      case 1:
        return is_signed ? read<std::int8_t>(p) : read<std::uint8_t>(p);
      case 2:
        return is_signed ? read<std::int16_t>(p) : read<std::uint16_t>(p);
      case 4:
        return is_signed ? read<std::int32_t>(p) : read<std::uint32_t>(p);
      default: {
        if (is_signed) return read<std::int64_t>(p);
        std::uint64_t u = 0;
        std::memcpy(&u, p, sizeof u);
        return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
      }
    }
  }
  template <typename T>
  static long long read(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<long long>(v);
  }
};

py::array decide_many(const py::object& program, const py::object& m, const py::object& r,
                      const py::object& scenarios, const py::object& omega,
                      const py::object& epsilon, const py::object& threads,
                      const py::object& alternative, const py::object& scores,
                      const py::object& tradeoff, const py::object& compact) {
  const variant_profile& profile = profile_named(program);
  const run_params params = params_of(m, r, omega, epsilon, alternative, scores, tradeoff);
  const whole_numbers wholes = wholes_of(compact);
  const py::ssize_t count = 2 * static_cast<py::ssize_t>(profile.occupied_bins) + 2;
  if (!py::isinstance<py::array>(scenarios)) {
    throw py::type_error("scenarios must be a numpy array of ints, not " +
                         std::string(py::str(py::type::handle_of(scenarios).attr("__name__"))));
  }
  const auto given = py::reinterpret_borrow<py::array>(scenarios);
  const char kind = given.dtype().kind();
  if (kind != 'i' && kind != 'u') {
    throw py::type_error("scenarios must be a numpy array of ints, not of " +
                         std::string(py::str(given.dtype())));
  }
  if (given.ndim() != 2 || given.shape(1) != count) {
    // The shape as numpy writes it.
    const std::string shape = py::str(py::tuple(given.attr("shape")));
    throw_value_error("scenarios must have the shape (n, " + std::to_string(count) + "), not " +
                      shape);
  }
  const int workers = workers_of(threads);  // 0: the engine's rule, as a run's
  // Read where they are, in their own integer type, by the threads: only
  // an array of the other byte order is converted first.
  py::array readable = given;
  if (given.dtype().attr("byteorder").cast<std::string>() ==
      (std::endian::native == std::endian::little ? ">" : "<")) {
    readable = py::array_t<long long, py::array::forcecast>::ensure(given);
  }
  const scenario_rows in{static_cast<const char*>(readable.data()), readable.strides(0),
                         readable.strides(1), static_cast<int>(readable.itemsize()),
                         readable.dtype().kind() == 'i'};
  const auto rows = static_cast<std::size_t>(given.shape(0));
  const std::shared_ptr<decision_set> set = set_for(profile, params);
  const record_layout layout = table_record_layout(params, profile, "admitted", wholes);
  py::array out(record_dtype(layout), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
  char* records = static_cast<char*>(out.mutable_data());
  auto read = [&in](std::size_t row, std::size_t field) { return in.at(row, field); };
  const int task_cpus = slurm_task_cpus();
  // Nothing long is done with the GIL held, so Ctrl-C is answered from the
  // call's start.
  // The batch's threads write into the array: a daemon thread that the
  // interpreter's end meets, even as its batch has just started, stops them
  // before it waits for the process's end.
  std::optional<decision_batch> batch;
  const std::function<void()> wind_down = [&] {
    if (batch) batch->stop();
  };
  without_gil([&] { batch.emplace(set, read, rows, records, workers, task_cpus, wholes); },
              wind_down);
  wait_answering_signals([&] { return batch->wait_for(0); },
                         [&] { batch->wait_for(signal_look_ms); }, [&] { batch->stop(); });
  without_gil([&] { batch->stop(); }, wind_down);
  if (batch->failed()) throw std::runtime_error("a decision could not be made (out of memory?)");
  return out;
}

// The iterator of table(): chunks as numpy arrays that own their memory.
// One thread reads at a time: the others wait their turn (without the
// GIL); close() from any thread stops a reading one at its next look and
// waits for it to let go.
class table_iterator {
 public:
  explicit table_iterator(std::unique_ptr<record_source> source)
      : table_(std::move(source)), dtype_(record_dtype(table_->layout())) {}
  ~table_iterator() {
    try {
      close();
    } catch (...) {
      // Dropped while the interpreter unwinds: the threads are stopped by
      // the table's own destructor all the same.
    }
  }

  py::array next() {
    std::unique_lock<std::mutex> reading(reading_, std::defer_lock);
    without_gil([&] { reading.lock(); });
    if (!table_ || closing_.load()) {
      end_locked();
      throw py::stop_iteration();
    }
    chunk_memory chunk;
    std::size_t records = 0;
    record_table::next_state state = record_table::next_state::waiting;
    wait_answering_signals(
        [&] { return state != record_table::next_state::waiting || closing_.load(); },
        [&] { state = table_->next(chunk, records, signal_look_ms); }, [&] { table_.reset(); });
    if (closing_.load()) state = record_table::next_state::done;
    switch (state) {
      case record_table::next_state::chunk: {
        // The array owns its chunk; let go of, the chunk goes back to the
        // table's pool while the table lasts.
        struct held_chunk {
          std::shared_ptr<chunk_pool> pool;
          chunk_memory memory;
        };
        auto* held = new held_chunk{table_->pool(), std::move(chunk)};
        py::capsule owner(held, [](void* p) {
          auto* h = static_cast<held_chunk*>(p);
          h->pool->give_back(std::move(h->memory));
          delete h;
        });
        return py::array(dtype_, std::vector<py::ssize_t>{static_cast<py::ssize_t>(records)},
                         std::vector<py::ssize_t>{}, held->memory.get(), owner);
      }
      case record_table::next_state::failed: {
        const std::string why = table_->why();
        end_locked();
        throw std::runtime_error(why);
      }
      default:
        end_locked();
        throw py::stop_iteration();
    }
  }

  void close() {
    closing_.store(true);
    std::unique_lock<std::mutex> reading(reading_, std::defer_lock);
    without_gil([&] {
      reading.lock();
      table_.reset();
    });
  }

 private:
  // Ends the table, reading_ held.
  void end_locked() {
    if (table_) without_gil([&] { table_.reset(); });
  }

  std::mutex reading_;  // held by the thread that reads; table_ is changed under it
  std::atomic<bool> closing_{false};
  std::unique_ptr<record_source> table_;
  py::dtype dtype_;
};

table_iterator* table(const py::object& program, const py::object& m, const py::object& r,
                      const py::object& omega, const py::object& epsilon,
                      const py::object& chunk_lines, const py::object& alternative,
                      const py::object& scores, const py::object& tradeoff,
                      const py::object& compact) {
  const variant_profile& profile = profile_named(program);
  const run_params params = params_of(m, r, omega, epsilon, alternative, scores, tradeoff);
  const whole_numbers wholes = wholes_of(compact);
  const long long chunk = whole_number(chunk_lines, "chunk_lines");
  if (chunk < 1) throw_value_error("chunk_lines must be at least 1, not " + std::to_string(chunk));
  // A chunk holds at most a share of the process's memory bound: a table
  // of fewer lines than asked for takes no more than it needs either.
  const std::size_t records = std::min(
      static_cast<std::size_t>(chunk),
      record_chunk_records_max(
          static_cast<std::size_t>(table_record_layout(params, profile, nullptr, wholes).bytes)));
  std::unique_ptr<record_source> source;
  without_gil([&] {
    source = std::make_unique<record_table>(params, profile, records, 0, slurm_task_cpus(), wholes);
  });
  return new table_iterator(std::move(source));
}

// read(): a result file's records, as one array or in chunks.
py::object read_file(const py::object& path, const py::object& chunk_lines,
                     const py::object& columns, const py::object& compact,
                     const py::object& program, const py::object& m, const py::object& threads) {
  table_read_request request;
  // One file, or the parts of a table in order.
  const py::object fspath = py::module_::import("os").attr("fspath");
  if (py::isinstance<py::list>(path) || py::isinstance<py::tuple>(path)) {
    for (const py::handle one : path) {
      request.paths.push_back(py::str(fspath(one)).cast<std::string>());
    }
    if (request.paths.empty()) throw_value_error("path names no file: an empty sequence");
  } else {
    request.paths.push_back(py::str(fspath(path)).cast<std::string>());
  }
  request.programs = module_programs;
  request.wholes = wholes_of(compact);
  request.workers = workers_of(threads);
  request.task_cpus = slurm_task_cpus();
  if (!program.is_none()) {
    const std::string name = py::str(program).cast<std::string>();
    for (const variant_profile* p : module_programs) {
      if (name == p->name) request.program = p;
    }
    if (request.program == nullptr) profile_named(program);  // names the programs
  }
  if (!m.is_none()) {
    const long long given = whole_number(m, "m");
    if (given < 1 || given > capacity_max) {
      throw_value_error("m must be 1 to " + std::to_string(capacity_max) + ", not " +
                        std::to_string(given));
    }
    request.m = static_cast<int>(given);
  }
  if (py::isinstance<py::str>(columns)) {
    std::string text = columns.cast<std::string>();
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t comma = std::min(text.find(',', at), text.size());
      request.columns.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
  } else if (!columns.is_none()) {
    for (const py::handle name : columns) {
      if (!py::isinstance<py::str>(name)) {
        throw py::type_error("columns must name columns as str, not " +
                             std::string(py::str(py::type::handle_of(name).attr("__name__"))));
      }
      request.columns.push_back(name.cast<std::string>());
    }
  }
  if (!chunk_lines.is_none()) {
    const long long chunk = whole_number(chunk_lines, "chunk_lines");
    if (chunk < 1) {
      throw_value_error("chunk_lines must be at least 1, not " + std::to_string(chunk));
    }
    request.chunk_records = static_cast<std::size_t>(chunk);
  }
  std::unique_ptr<table_reader> reader;
  const std::function<void()> wind_down = [&] {
    if (reader) reader->cancel();
  };
  without_gil([&] { reader = std::make_unique<table_reader>(request); }, wind_down);
  if (reader->failed_at_open()) {
    if (reader->error_number() != 0) {
      errno = reader->error_number();
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, reader->path().c_str());
      throw py::error_already_set();
    }
    throw_value_error(reader->why());
  }
  if (request.chunk_records > 0) {
    return py::cast(new table_iterator(std::move(reader)), py::return_value_policy::take_ownership);
  }
  wait_answering_signals([&] { return reader->wait_for(0); },
                         [&] { reader->wait_for(signal_look_ms); }, [&] { reader->cancel(); });
  if (!reader->why().empty()) {
    const std::string why = reader->why();
    const bool for_memory = reader->out_of_memory();
    without_gil([&] { reader.reset(); });
    if (for_memory) {
      PyErr_SetString(PyExc_MemoryError, why.c_str());
      throw py::error_already_set();
    }
    throw_value_error(why);
  }
  const py::dtype dtype = record_dtype(reader->layout());
  auto* held = new whole_records(reader->take_whole());
  without_gil([&] { reader.reset(); });
  if (held->data == nullptr) {
    delete held;
    return py::array(dtype, std::vector<py::ssize_t>{0});
  }
  py::capsule owner(held, [](void* p) {
    auto* w = static_cast<whole_records*>(p);
    release_whole_records(*w);
    delete w;
  });
  return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(held->records)},
                   std::vector<py::ssize_t>{}, held->data, owner);
}

// A number, or a sequence of them (a sweep), as a list: a sweep of no
// setting is none to summarise.
std::vector<py::object> one_or_many(const py::object& given, const char* name) {
  std::vector<py::object> out;
  if (py::isinstance<py::str>(given) || !py::isinstance<py::sequence>(given)) {
    out.push_back(given);
    return out;
  }
  for (const py::handle item : given) out.push_back(py::reinterpret_borrow<py::object>(item));
  if (out.empty()) {
    throw_value_error(std::string(name) + " takes one value or a sequence of them, not an empty " +
                      "one");
  }
  return out;
}

py::array summary(const py::object& program, const py::object& m, const py::object& r,
                  const py::object& by, const py::object& omega, const py::object& epsilon,
                  const py::object& alternative, const py::object& threads,
                  const py::object& tradeoff, const py::object& compact) {
  const variant_profile& profile = profile_named(program);
  const whole_numbers wholes = wholes_of(compact);
  // The fields as a comma-separated text or a sequence of names, each one
  // name: an empty one, or one that holds a comma, is no field's.
  std::string fields;
  if (py::isinstance<py::str>(by)) {
    fields = by.cast<std::string>();
  } else if (!by.is_none()) {
    bool first = true;
    for (const py::handle name : by) {
      if (!py::isinstance<py::str>(name)) {
        throw py::type_error("by must name fields as str, not " +
                             std::string(py::str(py::type::handle_of(name).attr("__name__"))));
      }
      const std::string text = name.cast<std::string>();
      if (text.empty() || text.find(',') != std::string::npos) {
        throw_value_error(summary_field_refusal(profile, text));
      }
      fields += (first ? "" : ",") + text;
      first = false;
    }
  }
  std::vector<int> fields_by;
  if (std::string why; !read_summary_fields(profile, fields, fields_by, why)) {
    throw_value_error(why);
  }
  // Each list's values checked in the order of the arguments, m and r
  // first, as one setting's are.
  const std::vector<py::object> omega_values = one_or_many(omega, "omega");
  const std::vector<py::object> epsilon_values = one_or_many(epsilon, "epsilon");
  const std::vector<py::object> rule_values = one_or_many(alternative, "alternative");
  const run_params base = params_of(m, r, omega_values.front(), epsilon_values.front(),
                                    rule_values.front(), py::bool_(false), tradeoff);
  std::vector<float> omegas(omega_values.size());
  std::transform(omega_values.begin(), omega_values.end(), omegas.begin(),
                 [](const py::object& o) { return real_number(o, "omega"); });
  std::vector<float> epsilons(epsilon_values.size());
  std::transform(epsilon_values.begin(), epsilon_values.end(), epsilons.begin(),
                 [](const py::object& e) { return real_number(e, "epsilon"); });
  std::vector<alternative_rule> rules(rule_values.size());
  std::transform(rule_values.begin(), rule_values.end(), rules.begin(),
                 [](const py::object& a) { return rule_named(a); });
  const std::vector<run_params> settings = sweep_settings(base, omegas, epsilons, rules);
  const int workers = workers_of(threads);
  const summary_record_layout layout =
      summary_records(settings.front(), profile, fields_by, wholes);
  const py::dtype dtype = packed_dtype(layout.fields, layout.bytes, [](const summary_field& f) {
    return f.type == 'U' ? "U" + std::to_string(f.size / 4) : std::string(1, f.type);
  });
  std::optional<summary_job> job;
  const int task_cpus = slurm_task_cpus();
  without_gil([&] { job.emplace(settings, profile, fields_by, workers, task_cpus); },
              [&] {
                if (job) job->cancel();
              });
  wait_answering_signals([&] { return job->wait_for(0); }, [&] { job->wait_for(signal_look_ms); },
                         [&] { job->cancel(); });
  const summary_result& result = job->result();
  if (result.out_of_memory) {
    PyErr_SetString(PyExc_MemoryError, result.why.c_str());
    throw py::error_already_set();
  }
  if (!result.why.empty()) throw std::runtime_error(result.why);
  // Written in place by the engine: nothing here calls numpy, which may
  // let the GIL go while it copies.
  py::array out(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(result.rows.size())});
  put_summary_records(result.rows, layout, static_cast<char*>(out.mutable_data()));
  return out;
}

// The programs the module answers: those that write a table of their walk.
std::vector<const variant_profile*> table_programs() {
  std::vector<const variant_profile*> programs;
  for (const variant_profile* p : module_programs) {
    if (!p->fixed_scenario) programs.push_back(p);
  }
  return programs;
}

// Names in a sentence, each quoted: "a", "b" or "c".
std::string named_list(const std::vector<std::string>& names, const char* last_word) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(" ") + last_word + " " : ", ";
    text += names[i];
  }
  return text;
}

// A docstring with the lists it names filled in from the build's
// programs and the engine's rules: {programs} ("fairpack4" or ...),
// {program_names} (fairpack4 and ...), {scenario_widths} (8 for
// fairpack4, ...), {rules} ("last", ... or ...).
std::string doc(std::string text) {
  std::vector<std::string> quoted;
  std::vector<std::string> bare;
  std::vector<std::string> widths;
  for (const variant_profile* p : table_programs()) {
    quoted.push_back(std::string("\"") + p->name + "\"");
    bare.emplace_back(p->name);
    widths.push_back(std::to_string(scenario_field_count(*p)) + " for " + p->name);
  }
  const text_value values[] = {
      {"{programs}", named_list(quoted, "or")},
      {"{program_names}", named_list(bare, "and")},
      {"{scenario_widths}", named_list(widths, "and")},
      {"{rules}", alternative_rule_names("\"")},
  };
  return filled_in(std::move(text), values);
}

}  // namespace
}  // namespace fairpack

PYBIND11_MODULE(_engine, module) {
  using namespace fairpack;
  module.doc() = doc(
      "Fair packings of two classes of items into a short row of bins: the decisions of the "
      "{program_names} tables, one at a time (decide, explain), many at once "
      "(decide_many) or a whole table as numpy records (table), from the programs' own engine.");
  module.attr("__version__") = fairpack::version;
  interpreter_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  // The named tuples are made now, by the importing thread, not by a call
  // that may meet the interpreter's end.
  for (const variant_profile* p : module_programs) {
    if (p->fixed_scenario) continue;
    for (const bool scores : {false, true}) {
      for (const bool tradeoff : {false, true}) decision_type(*p, {scores, tradeoff});
    }
    explained_type(*p);
  }
  not_admitted_type = PyErr_NewExceptionWithDoc(
      "fairpack.NotAdmitted",
      "A scenario the walk does not admit: the packing-order rule excludes its occupancy.",
      PyExc_ValueError, nullptr);
  module.attr("NotAdmitted") = py::handle(not_admitted_type);
  // The programs the module answers and the rules it takes, by name.
  py::list programs;
  for (const variant_profile* p : table_programs()) programs.append(p->name);
  module.attr("programs") = py::tuple(programs);
  py::list rules;
  for (const alternative_rule_entry& e : alternative_rule_list) rules.append(e.name);
  module.attr("rules") = py::tuple(rules);

  module.def("decide", &decide, py::arg("program"), py::arg("m"), py::arg("r"), py::arg("scenario"),
             py::arg("omega") = omega_default, py::arg("epsilon") = epsilon_default,
             py::arg("alternative") = alternative_rule_name(default_alternative_rule),
             py::arg("scores") = false, py::arg("tradeoff") = false,
             doc(R"doc(The decision the table holds for one scenario.

program: {programs}; m, r: the run's parameters, as -m and -r;
scenario: the table's leading fields, o1[1],o2[1],...,d1,d2 ({scenario_widths}),
in any sequence of ints; omega, epsilon: as -o and -e;
alternative: the rule of the cheaper alternative, as --alternative ({rules});
scores: as --scores, every score of the other
layout too, after the flag (in the tuple and the line); tradeoff: as
--tradeoff, best_meanpos, best_totalfairness and epsilon_min after them (NaN
where there is none).

Returns a Decision, a named tuple of the table's columns (o1_1, ..., d1, d2,
p1_1, p2_1, ..., placed1, placed2, the metrics, alternative), with the
placement as a tuple and line, the table's line for the scenario without its
line feed, byte for byte. Metrics are the single-precision values the table
prints; alternative is a bool. What the calls of one program, m, r, omega,
epsilon and rule share is prepared by the first of them and kept.

Raises NotAdmitted (a ValueError) for a scenario the walk does not admit,
ValueError for other fields, values outside the walk or a bad m or r, in the
command line's words, and TypeError for values of the wrong type.)doc")
                 .c_str());
  module.def("explain", &explain, py::arg("program"), py::arg("m"), py::arg("r"),
             py::arg("scenario"), py::arg("omega") = omega_default,
             py::arg("epsilon") = epsilon_default,
             py::arg("alternative") = alternative_rule_name(default_alternative_rule),
             doc(R"doc(Every maximum-fill placement of one scenario, as --explain shows it.

The arguments are decide's. Returns a list of Placement named tuples in walk
order: p1_1, p2_1, ..., the eleven metrics as printed (totalfairness, meanpos,
fb, fw, acc1, acc2, wt1, wt2, pos1, pos2, postotal), chosen ("best",
"alternative" or "": the choice of the rule asked for) and alternative_by
(the rules, of {rules}, that would take the placement as the alternative,
space-separated: "last", "cheapest fairest", or ""). pandas.DataFrame(rows) takes it as it
is.)doc")
                 .c_str());
  module.def("decide_many", &decide_many, py::arg("program"), py::arg("m"), py::arg("r"),
             py::arg("scenarios"), py::arg("omega") = omega_default,
             py::arg("epsilon") = epsilon_default, py::arg("threads") = py::none(),
             py::arg("alternative") = alternative_rule_name(default_alternative_rule),
             py::arg("scores") = false, py::arg("tradeoff") = false, py::arg("compact") = false,
             doc(R"doc(The decisions of many scenarios at once.

scenarios: a numpy integer array of shape (n, k), k the scenario's fields
({scenario_widths}), one scenario a row. Returns a numpy structured array, one record a
row: the table's columns (whole numbers as int32, or with compact=True in the
smallest integer type that holds the run's values; metrics as float32,
alternative a bool) and admitted.
A row outside the walk or not admitted holds zeros with admitted False. The
rows are spread over threads threads (default: as a run takes them, one per CPU
this process may use, at most a Slurm task's count and 16; more than 16 are
taken as 16), with the GIL released; Ctrl-C stops them (KeyboardInterrupt).
alternative, scores, tradeoff: as decide's (float32 fields, NaN where there is
none).)doc")
                 .c_str());
  py::class_<table_iterator>(module, "Table",
                             "The chunks of a table, in walk order: numpy structured arrays.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &table_iterator::next)
      .def("close", &table_iterator::close, "Stops forming the table; its threads are gone.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](table_iterator& self, const py::args&) { self.close(); });
  module.def("summary", &summary, py::arg("program"), py::arg("m"), py::arg("r"),
             py::arg("by") = py::none(), py::arg("omega") = omega_default,
             py::arg("epsilon") = epsilon_default,
             py::arg("alternative") = alternative_rule_name(default_alternative_rule),
             py::arg("threads") = py::none(), py::arg("tradeoff") = false,
             py::arg("compact") = false,
             doc(R"doc(A table reduced by the engine's workers as they form it, as --summary.

by: the scenario's fields to group by (o1_1, ..., d1, d2), as a sequence of
names or a comma-separated str; None: one row for the whole table. omega,
epsilon and alternative take one value or a sequence of them (a sweep): one
summary per combination, omega outermost, its rows in that order. Returns a
numpy structured array, one row per setting and group, ordered by the
fields: program, m and r (the run, so that summaries of several runs
concatenate), omega, epsilon, rule, the fields (int32, or compact as
decide_many's), scenarios, alternative_share (of the scenarios with the
alternative taken), and for the layout's cost (postotal or meanpos),
totalfairness, fb, fw, acc1 and acc2 their <name>_mean (float64, the exact
sum rounded once, divided by the count; NaNs left out), <name>_min and
<name>_max (float32, as the table prints them); with tradeoff=True
best_meanpos, best_totalfairness and epsilon_min too (the least epsilon's
sum is exact as well). threads: as decide_many's;
Ctrl-C stops it (KeyboardInterrupt).)doc")
                 .c_str());
  module.def("read", &read_file, py::arg("path"), py::arg("chunk_lines") = py::none(),
             py::arg("columns") = py::none(), py::arg("compact") = false,
             py::arg("program") = py::none(), py::arg("m") = py::none(),
             py::arg("threads") = py::none(),
             doc(R"doc(A result file read back into the records table() gives.

path: a table a run wrote, plain or compressed (-z), a part (--part) or
parts concatenated, of any program, rule, --scores or --tradeoff; or a
list of such files, read one after the other as one table (the parts in
order), each of the same table's columns. Whose
table it is comes from its name as a run gives it, or where the name says
nothing (--output, a concatenation) from its first line; program= and m=
say it instead (m sets the whole numbers' types: compact=True needs it
where the name does not give it). columns: the columns kept (names, or a
comma-separated str), in that order; None: all. Returns one numpy
structured array of every line, or with chunk_lines an iterator of chunks
of at most that many records, as table() does. Read by the engine's
workers (threads: as decide_many's). A line that is not whole or not of
the table raises ValueError naming the file and the line; a file that
cannot be read raises OSError. Ctrl-C stops it (KeyboardInterrupt).)doc")
                 .c_str());
  module.def("table", &table, py::arg("program"), py::arg("m"), py::arg("r"),
             py::arg("omega") = omega_default, py::arg("epsilon") = epsilon_default,
             py::arg("chunk_lines") = 1 << 20,
             py::arg("alternative") = alternative_rule_name(default_alternative_rule),
             py::arg("scores") = false, py::arg("tradeoff") = false, py::arg("compact") = false,
             py::return_value_policy::take_ownership,
             doc(R"doc(A whole table, in walk order, as numpy structured arrays.

Iterates over chunks of at most chunk_lines records with decide_many's
columns (without admitted; compact as decide_many's): the lines of the table
of program, m, r, omega, epsilon, alternative, scores and tradeoff (as
decide's), formed by the engine's workers as a run of the program forms
them, with no file and no text. numpy.concatenate(list(table(...))) is the
whole table; pandas.DataFrame of it has the columns' types. Besides the
chunks the caller keeps, the table holds one chunk and the run's memory.
Ctrl-C stops it (KeyboardInterrupt); close(), a with block or dropping the
iterator ends its threads.)doc")
                 .c_str());
}
