// The API's errors as Python exceptions, translated in this one place:
//   tesk.Error(Exception)
//     InvalidArgument(Error, ValueError)
//       ParseError(InvalidArgument)        .position: 0-based offset in the text
//     ResourceError(Error, MemoryError)
//     NumericalError(Error, ArithmeticError)  .location: see below
//       NotPositiveDefinite(NumericalError)  .order: the failing minor
//     LibraryError(Error)
//   tesk.Interrupted(KeyboardInterrupt)
// Interrupted is a KeyboardInterrupt and not an Exception, so that `except
// Exception` (or `except tesk.Error`) does not swallow a Ctrl-C.
// A negative kriging variance is a NumericalError whose `location` is the
// 0-based index of the location in the arrays passed (a grid's cell, x
// fastest); the message, as every message of the API, counts from 1.
#include "bindings.hpp"

namespace tesk::python {
namespace {

// Exception types live as long as the interpreter; the module keeps them.
struct Types {
  PyObject *error, *invalid_argument, *parse_error, *resource_error,
      *numerical_error, *not_positive_definite, *library_error, *interrupted;
};
Types types;

PyObject *new_type(py::module_ &m, const char *name, py::tuple bases,
                   const char *doc) {
  const std::string qualified = std::string("tesk.") + name;
  PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc,
                                             bases.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.add_object(name, py::handle(type));  // the module holds a reference
  return type;
}

void raise(PyObject *type, const char *message,
           const char *attribute = nullptr, py::object value = {}) {
  py::object error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(type, "s", message));
  if (!error) return;  // the call's own error stays set
  if (attribute != nullptr) error.attr(attribute) = value;
  PyErr_SetObject(type, error.ptr());
}

void translate(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ParseError &e) {
    raise(types.parse_error, e.what(), "position", py::int_(e.position()));
  } catch (const InvalidArgument &e) {
    raise(types.invalid_argument, e.what());
  } catch (const ResourceError &e) {
    raise(types.resource_error, e.what());
  } catch (const NotPositiveDefinite &e) {
    raise(types.not_positive_definite, e.what(), "order", py::int_(e.order()));
  } catch (const NegativeVariance &e) {
    raise(types.numerical_error, e.what(), "location", py::int_(e.location()));
  } catch (const NumericalError &e) {
    raise(types.numerical_error, e.what());
  } catch (const Interrupted &e) {
    raise(types.interrupted, e.what());
  } catch (const LibraryError &e) {
    raise(types.library_error, e.what());
  } catch (const Error &e) {
    raise(types.error, e.what());
  }
}

}  // namespace

PyObject *interrupted_type() { return types.interrupted; }

void init_errors(py::module_ &m) {
  const py::handle value_error(PyExc_ValueError), memory_error(PyExc_MemoryError),
      arithmetic_error(PyExc_ArithmeticError), exception(PyExc_Exception),
      keyboard_interrupt(PyExc_KeyboardInterrupt);
  types.error = new_type(m, "Error", py::make_tuple(exception),
                         "Base of every error tesk raises (but Interrupted).");
  const py::handle error(types.error);
  types.invalid_argument = new_type(
      m, "InvalidArgument", py::make_tuple(error, value_error),
      "An argument or data set tesk refuses; the message names it.");
  types.parse_error = new_type(
      m, "ParseError", py::make_tuple(py::handle(types.invalid_argument)),
      "A model text that does not parse; `position` is the 0-based offset.");
  types.resource_error = new_type(
      m, "ResourceError", py::make_tuple(error, memory_error),
      "A request beyond the documented size limits, or out of memory.");
  types.numerical_error = new_type(
      m, "NumericalError", py::make_tuple(error, arithmetic_error),
      "A numerical failure: a fit that does not converge, a clearly "
      "negative kriging variance (then `location` is the 0-based index "
      "of the location it names, which the message counts from 1).");
  types.not_positive_definite = new_type(
      m, "NotPositiveDefinite",
      py::make_tuple(py::handle(types.numerical_error)),
      "The covariance matrix is not positive definite; `order` is the "
      "order of the leading minor that failed.");
  types.library_error = new_type(
      m, "LibraryError", py::make_tuple(error),
      "A library call that ended otherwise: tesk let a bad argument through.");
  types.interrupted = new_type(
      m, "Interrupted", py::make_tuple(keyboard_interrupt),
      "A long call stopped by Ctrl-C; nothing it was making is left.");
  py::register_exception_translator(translate);
}

}  // namespace tesk::python
