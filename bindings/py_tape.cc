#include "bindings/py_tape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bindings/py_value.h"
#include "core/thread_kept.h"

namespace vessa::bindings {
namespace {

// When a walk holds the strs its sink views and the objects its caches name
// by address: `at_once`, for a sink whose views outlive the walk into code
// that may run Python code (a tape handed on); `while_code_may_run`, for one
// done with them when the walk is (the caller's objects live on while no
// code runs), so that only a walk that meets an object whose type tests may
// run code holds them, from the first such test on.
enum class Holds : std::uint8_t { at_once, while_code_may_run };

// One container being read.
template <typename Sink>
struct Frame {
  PyRef obj;  // held: code run by an item's type tests may drop it elsewhere
  PyValueKind kind;
  Py_ssize_t next = 0;        // list and tuple: next index; dict: PyDict_Next position
  Py_ssize_t start_size = 0;  // length or size when the walk began
  Py_ssize_t expected = 0;    // dict: entries still expected
  std::uint32_t count = 0;    // list and tuple: items read
  std::uint32_t at = 0;       // list and tuple: the tape entry
  typename Sink::OpenObject object{};
};

// The walk over Python objects, handing each value to `Sink` (a
// JsonTapeBuilder or a SchemaDocumentWriter) in the walk's order.
template <typename Sink>
class Walker {
 public:
  using Text = typename Sink::Text;

  explicit Walker(Sink& builder, std::size_t values_hint) : builder_(builder) {
    stack_.reserve(16);
    held_.reserve(values_hint / 2);
  }
  /// A walker that grows `stack` and `held`, empty vectors of an earlier walk
  /// (their room kept).
  Walker(Sink& builder, std::vector<Frame<Sink>>&& stack, std::vector<PyRef>&& held)
      : builder_(builder), stack_(std::move(stack)), held_(std::move(held)) {}
  /// The same, holding while code may run (see Holds), with `unheld` (room
  /// for the objects not held meanwhile, of an earlier walk) too.
  Walker(Sink& builder, std::vector<Frame<Sink>>&& stack, std::vector<PyRef>&& held,
         std::vector<PyObject*>&& unheld)
      : builder_(builder), stack_(std::move(stack)), held_(std::move(held)), unheld_(std::move(unheld)),
        holds_(Holds::while_code_may_run) {}

  bool run(PyObject* root) {
    if (!value(root)) return false;
    while (!stack_.empty()) {
      Frame<Sink>& f = stack_.back();
      PyObject* item = nullptr;
      if (f.kind == PyValueKind::Dict) {
        // A dict must keep its size and yield no more entries than it had.
        // Only code run by a type test can change it: none has run while
        // every object met was of an exact built-in type.
        if (code_ran_) {
          if (PyDict_Size(f.obj.get()) != f.start_size) {
            core::fault(__FILE__, __LINE__, "dictionary changed size during iteration");
          }
          if (f.expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
        }
        PyObject* key = nullptr;
        // Unchanged, a dict has no entry past those expected.
        if ((f.expected == 0 && !code_ran_) || !PyDict_Next(f.obj.get(), &f.next, &key, &item)) {
          builder_.close_object(f.object);
          stack_.pop_back();
          continue;
        }
        --f.expected;
        if (!read_key(key)) return false;
      } else {
        Py_ssize_t len = f.start_size;
        // Code run by an item's type tests may shrink a list: its length is read each step.
        if (f.kind == PyValueKind::List && code_ran_) len = std::min(len, PyList_Size(f.obj.get()));
        if (f.next >= len) {
          builder_.close_array(f.at, f.count);
          stack_.pop_back();
          continue;
        }
        item = f.kind == PyValueKind::List ? PyList_GetItem(f.obj.get(), f.next)
                                           : PyTuple_GetItem(f.obj.get(), f.next);
        if (item == nullptr) return fail(take_error());
        ++f.next;
        ++f.count;
      }
      // The item stays borrowed: `value` holds it before any of its code can
      // run, which is what could drop it from its container.
      if (!value(item)) return false;
    }
    return true;
  }

  /// The strong references to every object whose UTF-8 the sink views.
  std::vector<PyRef>&& held() && { return std::move(held_); }

  /// After a walk that succeeded: hands back the stack, empty, for another walker.
  void give_back_stack(std::vector<Frame<Sink>>& stack) { stack = std::move(stack_); }

  /// After a walk that succeeded: drops the references held and hands back
  /// the vectors, empty, for another walker.
  void give_back(std::vector<Frame<Sink>>& stack, std::vector<PyRef>& held, std::vector<PyObject*>& unheld) && {
    held_.clear();
    stack = std::move(stack_);
    held = std::move(held_);
    unheld = std::move(unheld_);
  }

 private:
  static bool fail(ErrorSet) { return false; }

  // The strs met before, as keys or values, and their texts on the tape, in
  // sets of two ways (the way of a str in `text_strs_` is that of its text in
  // `texts_`, which is set wherever a str is). Each str is held until the
  // tape goes, so no other object takes its address meanwhile.
  static constexpr unsigned text_set_bits = 5;
  static constexpr std::size_t text_ways = std::size_t{2} << text_set_bits;

  // The first way of the set of the str `s` among the texts seen.
  static std::size_t text_set(PyObject* s) noexcept {
    const auto set = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(s) * 0x9E3779B97F4A7C15u) >>
                                              (64 - text_set_bits));
    return 2 * set;
  }

  // The text of the str `s` when it was seen, or null.
  [[gnu::always_inline]] const Text* seen_text(PyObject* s) noexcept {
    const std::size_t way = text_set(s);
    if (text_strs_[way] == s) return &texts_[way];
    if (text_strs_[way + 1] == s) return &texts_[way + 1];
    return nullptr;
  }

  // Keeps the text of the str `s`, whose UTF-8 is `utf8`, held by `owner`
  // (3.9) or else by `s` itself: the tape views it. It takes its set's first
  // way, the text there moving to the second, so that two strs met in turn
  // (a schema's "properties" and "type") both stay, whatever their addresses.
  [[gnu::always_inline]] const Text& keep_text(PyObject* s, std::string_view utf8, PyRef owner) {
    if (owner) {
      held_.push_back(std::move(owner));
    } else {
      hold(s);
    }
    const std::size_t way = text_set(s);
    text_strs_[way + 1] = text_strs_[way];
    texts_[way + 1] = texts_[way];
    text_strs_[way] = s;
    texts_[way] = Sink::text(utf8);
    return texts_[way];
  }

  bool read_key(PyObject* key) {
    if (const Text* seen = seen_text(key)) {
      builder_.key(*seen);
      return true;
    }
    std::string_view text;
    PyRef owner;
    if (!py_key_text(key, text, owner)) return false;
    builder_.key(keep_text(key, text, std::move(owner)));
    return true;
  }

  // Reads one value: a scalar goes to the tape, a container opens a frame.
  [[gnu::always_inline]] bool value(PyObject* obj) {
    // An exact str seen before: its type tests end where they did then.
    if (PyUnicode_CheckExact(obj)) {
      if (const Text* seen = seen_text(obj)) {
        builder_.string(*seen);
        return true;
      }
    } else if (PyDict_CheckExact(obj)) {
      // An exact dict: its type tests can end nowhere else.
      return dict(obj);
    } else if (const SeenInt& seen = ints_[int_slot(obj)]; seen.obj == obj) {
      // A small exact int seen before, held: its address names it.
      builder_.integer(seen.value);
      return true;
    }
    PyValue v;
    PyRef hold;  // an object whose type tests run its code, which may drop it elsewhere
    switch (classify_exact_py_value(obj, v)) {
      case ExactClass::done:
        break;
      case ExactClass::failed:
        return false;
      case ExactClass::other:
        if (!code_ran_) code_may_run();
        hold = PyRef::borrow(obj);
        if (!classify_py_value(obj, v)) return false;
        break;
    }
    switch (v.kind) {
      case PyValueKind::Null:
        builder_.null();
        return true;
      case PyValueKind::Bool:
        builder_.boolean(v.boolean);
        return true;
      case PyValueKind::Integer:
        if (v.integer >= 0 && v.integer < small_int_end && PyLong_CheckExact(obj)) keep_int(obj, v.integer);
        builder_.integer(v.integer);
        return true;
      case PyValueKind::Float:
        builder_.floating(v.number);
        return true;
      case PyValueKind::String:
        builder_.string(keep_text(obj, v.text, std::move(v.owner)));
        return true;
      case PyValueKind::List:
      case PyValueKind::Tuple:
      case PyValueKind::Dict:
        break;
    }
    if (v.kind == PyValueKind::Dict) return dict(obj);
    if (stack_.size() >= max_conversion_depth) return fail(conversion_too_deep());
    // An empty container is read whole here (no code runs meanwhile); any
    // other gets a frame.
    {
      const Py_ssize_t size = v.kind == PyValueKind::List ? PyList_Size(obj) : PyTuple_Size(obj);
      if (size < 0) return fail(take_error());
      const std::uint32_t at = builder_.open_array();
      if (size == 0) {
        builder_.close_array(at, 0);
        return true;
      }
      Frame<Sink>& f = stack_.emplace_back(PyRef::borrow(obj), v.kind);
      f.start_size = size;
      f.at = at;
    }
    return true;
  }

  // Opens the dict `obj`, of the dict kind: an empty one is read whole here
  // (no code runs meanwhile), any other gets a frame.
  [[gnu::always_inline]] bool dict(PyObject* obj) {
    if (stack_.size() >= max_conversion_depth) return fail(conversion_too_deep());
    const Py_ssize_t size = PyDict_Size(obj);
    if (size < 0) return fail(take_error());
    if (size == 0) {
      if constexpr (requires { builder_.empty_object(); }) {
        builder_.empty_object();
      } else {
        builder_.close_object(builder_.open_object());
      }
      return true;
    }
    const typename Sink::OpenObject object = builder_.open_object();
    Frame<Sink>& f = stack_.emplace_back(PyRef::borrow(obj), PyValueKind::Dict);
    f.start_size = size;
    f.expected = size;
    f.object = object;
    return true;
  }

  // Keeps `o`, a str the sink views or an int the cache names, alive until
  // the walk's end: held, or named among the unheld while no code can have
  // run (nothing can drop it then; code_may_run holds them).
  [[gnu::always_inline]] void hold(PyObject* o) {
    if (holds_ == Holds::at_once || code_ran_) {
      held_.push_back(PyRef::borrow(o));
      return;
    }
    if (unheld_count_ == unheld_.size()) [[unlikely]] more_unheld();
    unheld_[unheld_count_++] = o;
  }
  [[gnu::noinline]] void more_unheld() { unheld_.resize(2 * unheld_.size() + 64); }

  // Before the walk's first type test that may run code: what it keeps is
  // held from now on, and every container is checked for changes at each step.
  [[gnu::noinline]] void code_may_run() {
    code_ran_ = true;
    held_.reserve(held_.size() + unheld_count_);
    for (std::size_t i = 0; i < unheld_count_; ++i) held_.push_back(PyRef::borrow(unheld_[i]));
    unheld_count_ = 0;
  }

  // The slot of the int `i` among the small ints seen.
  static std::size_t int_slot(PyObject* i) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(i) * 0x9E3779B97F4A7C15u) >>
                                    (64 - int_slot_bits));
  }

  // Remembers the exact int `i` of value `value`, held until the tape goes so
  // that no other object takes its address meanwhile.
  void keep_int(PyObject* i, std::int64_t value) {
    hold(i);
    ints_[int_slot(i)] = {i, value};
  }

  // An exact int of a small value met before (schema types, flags, counts
  // repeat) and its value.
  struct SeenInt {
    PyObject* obj = nullptr;
    std::int64_t value = 0;
  };
  static constexpr std::int64_t small_int_end = 256;
  static constexpr unsigned int_slot_bits = 4;


  Sink& builder_;
  std::vector<Frame<Sink>> stack_;
  std::vector<PyRef> held_;
  // The objects kept (hold) before any code could run, not held: the first
  // unheld_count_ (the vector is only grown, never shrunk, so that the walk
  // writes into it without a call).
  std::vector<PyObject*> unheld_;
  std::size_t unheld_count_ = 0;
  Holds holds_ = Holds::at_once;
  // The last two strs seen in each set: keys repeat from one record to the
  // next, and their UTF-8 and prefix words are worked out once. Only the strs
  // start set (a walker is made for each value, mostly a small one): a way's
  // text is read only where its str is.
  std::array<PyObject*, text_ways> text_strs_{};
  std::array<Text, text_ways> texts_;
  std::array<SeenInt, std::size_t{1} << int_slot_bits> ints_{};
  // Whether a type test may have run Python code (an object of a type other
  // than the exact built-in ones was met): from then on every container is
  // checked for changes at each step.
  bool code_ran_ = false;
};

// Takes the walk's values and keeps nothing: a walk for its failures alone.
struct NullSink {
  struct Text {};
  using OpenObject = std::uint32_t;
  static Text text(std::string_view) noexcept { return {}; }
  void null() noexcept {}
  void boolean(bool) noexcept {}
  void integer(std::int64_t) noexcept {}
  void floating(double) noexcept {}
  void string(const Text&) noexcept {}
  OpenObject open_object() noexcept { return 0; }
  void key(const Text&) noexcept {}
  void close_object(OpenObject) noexcept {}
  std::uint32_t open_array() noexcept { return 0; }
  void close_array(std::uint32_t, std::uint32_t) noexcept {}
};

}  // namespace

PyResult<PyTape> py_to_tape(PyObject* obj, std::size_t values_hint) {
  // Room for a few hundred values: a typical payload's, without growing.
  if (values_hint == 0) values_hint = PyDict_CheckExact(obj) || PyList_CheckExact(obj) ? 256 : 8;
  core::JsonTapeBuilder builder(values_hint);
  Walker walker(builder, values_hint);
  if (!walker.run(obj)) return ErrorSet{};
  return PyTape{std::move(builder).finish(), std::move(walker).held()};
}

namespace {

// What a thread's payload walks keep from one call to the next: the tape (its
// values dropped when the next walk starts) and the vectors of the walk, empty,
// with their room. Taken by a walk; the vectors come back when it succeeds, the
// tape when the call is done with it (keep_py_tape). A call made meanwhile (code
// run by a type test, or a finalizer, may make one) finds none, or one without a
// tape, and makes its own.
struct TapeWalkRoom {
  std::optional<core::JsonTape> tape;
  std::vector<Frame<core::JsonTapeBuilder>> stack;
  std::vector<PyRef> held;
};

using KeptTapeWalkRoom = core::ThreadKept<TapeWalkRoom>;
// A few typical payloads' room: a thread keeps little for good.
constexpr std::size_t kept_tape_walk_room_max = std::size_t{64} << 10;

// This thread's kept room, or a new one when it keeps none.
std::unique_ptr<TapeWalkRoom> take_tape_walk_room() {
  std::unique_ptr<TapeWalkRoom> room = KeptTapeWalkRoom::take();
  if (!room) {
    room = std::make_unique<TapeWalkRoom>();
    room->stack.reserve(16);
  }
  return room;
}

// A builder of about `values_hint` values, in the room's tape when it keeps one.
core::JsonTapeBuilder builder_in(TapeWalkRoom& room, std::size_t values_hint, core::TapeSink* sink = nullptr) {
  if (room.held.capacity() == 0) room.held.reserve(values_hint / 2);
  if (!room.tape) return core::JsonTapeBuilder(values_hint, sink);
  core::JsonTapeBuilder builder(std::move(*room.tape), values_hint, sink);
  room.tape.reset();
  return builder;
}

// Keeps the room of `tape` and of `held` (emptied) in `room`, unless it keeps a
// tape already (a call made meanwhile kept its own) or they outgrew a few
// payloads' room.
void keep_tape_in(TapeWalkRoom& room, core::JsonTape&& tape, std::vector<PyRef>&& held) {
  if (room.tape || tape.room_bytes() + held.capacity() * sizeof(PyRef) > kept_tape_walk_room_max) return;
  room.tape.emplace(std::move(tape));
  room.held = std::move(held);
}

}  // namespace

PyResult<PyTape> py_to_kept_tape(PyObject* obj) {
  std::unique_ptr<TapeWalkRoom> room = take_tape_walk_room();
  // Room for a few hundred values: a typical payload's, without growing.
  core::JsonTapeBuilder builder =
      builder_in(*room, PyDict_CheckExact(obj) || PyList_CheckExact(obj) ? 256 : 8);
  Walker walker(builder, std::move(room->stack), std::move(room->held));
  if (!walker.run(obj)) return ErrorSet{};
  walker.give_back_stack(room->stack);
  KeptTapeWalkRoom::keep(std::move(room));
  return PyTape{std::move(builder).finish(), std::move(walker).held()};
}

void keep_py_tape(PyTape&& t) noexcept {
  // Dropping the references may free objects, whose finalizers may call in.
  t.held.clear();
  std::unique_ptr<TapeWalkRoom> room = KeptTapeWalkRoom::take();
  if (room == nullptr) return;
  keep_tape_in(*room, std::move(t.tape), std::move(t.held));
  KeptTapeWalkRoom::keep(std::move(room));
}

PyResult<std::string_view> py_struct_bytes(PyObject* obj, core::StructSink& sink) {
  // Read into the room the thread's payload walks keep, when it keeps one: a
  // span's metadata, mostly a dict of a few members, asked the heap for a tape
  // and two vectors at each call.
  std::unique_ptr<TapeWalkRoom> room = take_tape_walk_room();
  // Room for a span's metadata, a few values; a larger value grows its tape.
  core::JsonTapeBuilder builder = builder_in(*room, 16, &sink);
  builder.floats_as_given();
  Walker walker(builder, std::move(room->stack), std::move(room->held));
  if (!walker.run(obj)) return ErrorSet{};
  core::JsonTape tape = std::move(builder).finish();
  // Floats as given always read back: the sink never fails.
  VESSA_CHECK(sink.finish(tape), "python struct bytes: the sink failed");
  // The sink keeps the bytes: the tape and the references are done with.
  walker.give_back_stack(room->stack);
  std::vector<PyRef> held = std::move(walker).held();
  held.clear();
  keep_tape_in(*room, std::move(tape), std::move(held));
  KeptTapeWalkRoom::keep(std::move(room));
  return sink.bytes();
}

bool py_walk_for_failures(PyObject* obj) {
  NullSink sink;
  Walker walker(sink, 16);
  return walker.run(obj);
}

namespace {

// What a thread's schema walks keep from one call to the next: the writer and
// the walk's stack and references, empty, with the room a span's two
// documents made them take (their allocations were a few percent of a span).
struct SchemaWalkRoom {
  core::SchemaDocumentWriter writer;
  std::vector<Frame<core::SchemaDocumentWriter>> stack;
  std::vector<PyRef> held;
  std::vector<PyObject*> unheld;
};

// Taken by a call and put back when it succeeds: a call made meanwhile (code
// run by a type test may build a span) finds none and makes its own.
using KeptSchemaWalkRoom = core::ThreadKept<SchemaWalkRoom>;
constexpr std::size_t kept_schema_walk_room_max = std::size_t{64} << 10;

}  // namespace

PyResult<std::array<std::string, 2>> py_schema_document_protos(PyObject* first, PyObject* second) {
  std::unique_ptr<SchemaWalkRoom> room = KeptSchemaWalkRoom::take();
  if (!room) {
    room = std::make_unique<SchemaWalkRoom>();
    // Room to hold the texts and small ints of two documents of a few dozen
    // properties each.
    room->stack.reserve(16);
    room->unheld.resize(PyDict_CheckExact(first) || PyDict_CheckExact(second) ? 256 : 4);
  }
  core::SchemaDocumentWriter& writer = room->writer;
  // The writer is done with the texts it views when the walk is.
  Walker walker(writer, std::move(room->stack), std::move(room->held), std::move(room->unheld));
  std::array<std::string, 2> bytes;
  if (!walker.run(first)) return ErrorSet{};
  bytes[0] = writer.finish();  // while the walker holds the texts it views
  if (!walker.run(second)) return ErrorSet{};
  bytes[1] = writer.finish();
  std::move(walker).give_back(room->stack, room->held, room->unheld);
  // Kept unless a large document grew it: a thread keeps little for good.
  if (room->writer.room_bytes() + room->stack.capacity() * sizeof(room->stack[0]) +
          room->held.capacity() * sizeof(PyRef) + room->unheld.capacity() * sizeof(PyObject*) <=
      kept_schema_walk_room_max) {
    KeptSchemaWalkRoom::keep(std::move(room));
  }
  return bytes;
}

}  // namespace vessa::bindings
