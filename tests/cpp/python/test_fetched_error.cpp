// FetchedError: the pending Python error taken out, then handed back,
// turned into an exception object, or dropped with its references.
#include <string>

#include "embed_python.hpp"

namespace {

using corvane::python::FetchedError;
using corvane::python::Ref;
using corvane::testing::PythonTest;
using corvane::testing::take_error;

// Uses a namespace and exec() of its own because run() in the base takes the error out to build
// its message, while these tests need it still pending for FetchedError to pick up.
class FetchedErrorTest : public PythonTest {
protected:
    void SetUp() override {
        PythonTest::SetUp();
        ns_ = Ref::steal(PyDict_New());
        ASSERT_TRUE(ns_);
        ASSERT_EQ(PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    }

    // Runs statements in this test's namespace and leaves any error pending.
    bool exec(const char* code) {
        Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
        Ref r = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), ns_.get(), ns_.get())) : Ref();
        return static_cast<bool>(r);
    }
    PyObject* item(const char* name) { return PyDict_GetItemString(ns_.get(), name); }  // borrowed

    Ref ns_;
};

// Every operation must also work with nothing fetched; restore() then leaves no error set.
TEST_F(FetchedErrorTest, NothingPendingGivesAnEmptyError) {
    FetchedError error;
    EXPECT_FALSE(error);
    EXPECT_EQ(error.type(), nullptr);
    EXPECT_EQ(error.value(), nullptr);
    EXPECT_FALSE(error.take_exception());
    error.restore();
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(FetchedErrorTest, RestoreMakesTheSameErrorPendingAgain) {
    PyErr_SetString(PyExc_KeyError, "k");
    {
        FetchedError error;
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(error.type(), PyExc_KeyError);
        // The object is destroyed right after this, so the check below also proves that its
        // destructor leaves the restored error alone.
        error.restore();
    }
    ASSERT_TRUE(PyErr_Occurred());
    // The quotes belong to KeyError, whose str() is the repr of its key.
    EXPECT_EQ(take_error(), "KeyError: 'k'");
}

TEST_F(FetchedErrorTest, NotRestoredItIsDroppedWithItsReferences) {
    ASSERT_TRUE(exec("import weakref\nclass Gone(Exception): pass\ne = Gone('x')\nr = weakref.ref(e)"));
    PyErr_SetObject(item("Gone"), item("e"));
    // With the name gone, the pending error holds the only strong reference to the exception; the
    // weak reference does not keep it alive. Dropping the FetchedError must therefore free it, and
    // r() then gives None.
    ASSERT_EQ(PyDict_DelItemString(ns_.get(), "e"), 0);
    { FetchedError error; }
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_TRUE(exec("freed = r() is None"));
    EXPECT_EQ(item("freed"), Py_True);
}

TEST_F(FetchedErrorTest, NormalizeMakesTheValueAnInstanceOfTheType) {
    // An error set from a C string may hold just that string as its value until it is normalised.
    PyErr_SetString(PyExc_ValueError, "v");
    FetchedError error;
    error.normalize();
    ASSERT_NE(error.value(), nullptr);
    EXPECT_EQ(PyObject_IsInstance(error.value(), error.type()), 1);
    EXPECT_EQ(corvane::python::str_of(error.value()), "v");
}

TEST_F(FetchedErrorTest, TakeExceptionCarriesTheTraceback) {
    ASSERT_FALSE(exec("def inner():\n    return 1 / 0\ninner()"));
    FetchedError error;
    ASSERT_NE(error.traceback(), nullptr);
    Ref exc = error.take_exception();
    ASSERT_TRUE(exc);
    EXPECT_EQ(PyObject_IsInstance(exc.get(), PyExc_ZeroDivisionError), 1);
    // The traceback is fetched apart from the value, so finding it on the exception shows that
    // take_exception() attached it.
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    EXPECT_TRUE(tb);
    EXPECT_FALSE(error.value());  // handed out
}

}  // namespace
