"""Quick start: import ploven and say which version is running."""

import ploven

print(f"ploven {ploven.__version__}")
