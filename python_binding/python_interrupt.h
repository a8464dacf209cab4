// Ctrl-C during the binding's own blocking waits: a check the query library asks while a
// financial-information query waits, true when Python has a SIGINT waiting for the calling
// thread. Entered by the Python thread that called the module (interpreter lock released).
#pragma once

namespace python_binding {

// True when the calling thread is the one Python handles signals on and a SIGINT arrived that
// Python has not handled yet. The SIGINT stays pending: Python raises KeyboardInterrupt as soon
// as the module function returns. `context` is unused (the query library's check form).
bool PythonInterruptPending(void* context);

}  // namespace python_binding
