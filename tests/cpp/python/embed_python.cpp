/*
 * Embeds one Python interpreter in the test binary and runs snippets of Python source in it.
 * main() registers an environment that starts the interpreter before the first test and finalises
 * it after the last, so module state is shared by the whole run. Each test gets its own globals
 * dict: bind() puts C++-made objects in it, and run(), eval() and raises() compile and execute
 * source against it. A failure comes back as text through take_error(), which also clears it, so
 * the next Python call starts with no error set.
 */
#include "embed_python.hpp"

#include <cstdio>

namespace corvane::testing {

namespace {

// Starts the interpreter once, before the first test, and imports the module
// the way the interpreter would; finalises once after the last test.
class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The built-in module table is read at initialisation, so the entry must be added before
        // Py_Initialize().
        ASSERT_EQ(PyImport_AppendInittab("_native", PyInit__native), 0);
        Py_Initialize();
        module_ = PyImport_ImportModule("_native");
        ASSERT_NE(module_, nullptr) << take_error();
    }
    void TearDown() override {
        Py_XDECREF(module_);
        module_ = nullptr;
        EXPECT_EQ(Py_FinalizeEx(), 0);
    }

private:
    PyObject* module_ = nullptr;
};

std::string text_of(PyObject* o, bool use_repr) {
    PyObject* s = use_repr ? PyObject_Repr(o) : PyObject_Str(o);
    if (!s) return "<error: " + take_error() + ">";
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    std::string out = p ? std::string(p, static_cast<std::size_t>(len)) : "<error: " + take_error() + ">";
    Py_DECREF(s);
    return out;
}

}  // namespace

// Normalising first makes the value an instance of its type, so str() gives the exception's own
// text: KeyError('k') comes out as "KeyError: 'k'".
std::string take_error() {
    if (!PyErr_Occurred()) return "no error";
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = python::type_name_of_type(reinterpret_cast<PyTypeObject*>(type));
    if (value) {
        PyObject* s = PyObject_Str(value);
        Py_ssize_t len = 0;
        const char* p = s ? PyUnicode_AsUTF8AndSize(s, &len) : nullptr;
        out += ": " + (p ? std::string(p, static_cast<std::size_t>(len)) : std::string("<unprintable>"));
        Py_XDECREF(s);
        // A str() that itself raised would otherwise leave a new error pending after this one was
        // taken.
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

void PythonTest::SetUp() {
    ASSERT_TRUE(Py_IsInitialized());
    globals_ = PyDict_New();
    ASSERT_NE(globals_, nullptr);
    ASSERT_EQ(PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins()), 0);
    ASSERT_TRUE(run("import _native\nfrom _native import *"));
}

void PythonTest::TearDown() {
    // Functions defined by a snippet refer to this dict and the dict refers to them; clearing it
    // breaks that cycle so both can be freed.
    if (globals_) PyDict_Clear(globals_);
    Py_CLEAR(globals_);
    // An error left behind is charged to the test that caused it and cannot leak into the next
    // one.
    if (PyErr_Occurred()) ADD_FAILURE() << "Python error left pending: " << take_error();
}

void PythonTest::bind(const char* name, PyObject* obj) {
    if (!obj) {
        ADD_FAILURE() << "wrapping failed: " << take_error();
        return;
    }
    if (PyDict_SetItemString(globals_, name, obj) < 0) ADD_FAILURE() << take_error();
    // PyDict_SetItemString takes its own reference, so the one handed in is released whether or
    // not the insert worked.
    Py_DECREF(obj);
}

::testing::AssertionResult PythonTest::run(const std::string& code) {
    PyObject* compiled = Py_CompileString(code.c_str(), "<test>", Py_file_input);
    PyObject* result = compiled ? PyEval_EvalCode(compiled, globals_, globals_) : nullptr;
    Py_XDECREF(compiled);
    if (!result) return ::testing::AssertionFailure() << take_error() << "\nin:\n" << code;
    Py_DECREF(result);
    return ::testing::AssertionSuccess();
}

// On failure the error stays pending, so a caller must take it, as repr() and str() do.
PyObject* PythonTest::eval(const std::string& expr) {
    PyObject* compiled = Py_CompileString(expr.c_str(), "<test>", Py_eval_input);
    PyObject* result = compiled ? PyEval_EvalCode(compiled, globals_, globals_) : nullptr;
    Py_XDECREF(compiled);
    return result;
}

std::string PythonTest::repr(const std::string& expr) {
    PyObject* v = eval(expr);
    if (!v) return "<error: " + take_error() + ">";
    std::string out = text_of(v, true);
    Py_DECREF(v);
    return out;
}

std::string PythonTest::str(const std::string& expr) {
    PyObject* v = eval(expr);
    if (!v) return "<error: " + take_error() + ">";
    std::string out = text_of(v, false);
    Py_DECREF(v);
    return out;
}

// Source that does not compile counts as raising too: its SyntaxError is returned like any other.
std::string PythonTest::raises(const std::string& code) {
    PyObject* compiled = Py_CompileString(code.c_str(), "<test>", Py_file_input);
    PyObject* result = compiled ? PyEval_EvalCode(compiled, globals_, globals_) : nullptr;
    Py_XDECREF(compiled);
    if (result) {
        Py_DECREF(result);
        return "no error";
    }
    return take_error();
}

}  // namespace corvane::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new corvane::testing::PythonEnvironment());
    return RUN_ALL_TESTS();
}
