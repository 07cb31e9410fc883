import ploven


def test_version_and_docstring():
    assert ploven.__version__ == "0.6.74"
    assert ploven.__doc__ == "The top-level Python module for `Ploven`."
    assert ploven.__all__[0] == "__version__"
