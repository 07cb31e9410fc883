/*
 * Turns the pipeline's C++ errors into Python exceptions through two registered converters; each
 * returns false for a type that is not its own and true once it has set the exception.
 */
#include "python/pipeline/exception_class.h"

#include "pipeline/error.h"
#include "python/bind/error.h"
#include "python/error.h"

namespace ploven::py {

ExceptionSlot pipeline_exception = subsystem_exception("ploven.PipelineException");

void register_pipeline_error_conversion() {
  register_error_converter([](const std::exception& error) {
    const auto* pipeline_error = dynamic_cast<const pipeline::PipelineError*>(&error);
    if (pipeline_error == nullptr) return false;
    set_error_text(pipeline_exception.get(), error_message(*pipeline_error));
    // Attached after the text is set, because the cause belongs to the exception raised just
    // above.
    if (const PythonError* cause = python_cause_in(pipeline_error->source())) attach_cause(*cause);
    return true;
  });
  register_error_converter([](const std::exception& error) {
    if (dynamic_cast<const HandlerConsumed*>(&error) == nullptr) return false;
    set_error_text(PyExc_RuntimeError, error_message(error));
    return true;
  });
}

}  // namespace ploven::py
