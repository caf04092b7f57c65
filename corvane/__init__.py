"""corvane: pipeline stages for a question-answering host.

Each stage lives in its own extension module (``corvane.values``,
``corvane.notices``, ...). Three modules of this package are supplied by the
host itself: ``corvane.protocol``, ``corvane.models`` and ``corvane.utils``.
The host provides them as a ``corvane`` directory (without ``__init__.py``)
on ``sys.path``, or names that directory in ``CORVANE_HOST_DIR``; both are
added to this package's search path here.
"""
import os as _os
import pkgutil as _pkgutil

__path__ = _pkgutil.extend_path(__path__, __name__)

_host_dir = _os.environ.get("CORVANE_HOST_DIR")
if _host_dir and _host_dir not in __path__:
    __path__.append(_host_dir)
