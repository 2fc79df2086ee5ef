#!/usr/bin/env python3
"""The include check on small trees of two or three libraries, then on this checkout.

    check_includes_test.py CHECKER ROOT
"""

import pathlib
import subprocess
import sys
import tempfile

CMAKE = """
quorvel_layer(quorvel_platform platform SOURCES host.cpp LINKS quorvel_util)
# A backend whose library brings libpulse.
quorvel_layer(quorvel_pulse platform/pulse SOURCES pulse_host.cpp LINKS quorvel_platform PkgConfig::PULSE)
quorvel_layer(quorvel_audio audio SOURCES capture.cpp LINKS quorvel_platform)
set(backends quorvel_pulse)
quorvel_layer(quorvel_app app SOURCES compose.cpp LINKS quorvel_audio PRIVATE_LINKS ${backends})
# The operating system's own definitions of the platform's functions.
set(os_sources ${PROJECT_SOURCE_DIR}/src/platform/posix/thread.cpp)
target_sources(quorvel_platform PRIVATE ${os_sources})
"""

CLEAN = {
    "src/platform/host.hpp": "#pragma once\n",
    "src/platform/host.cpp": '#include "platform/host.hpp"\n',
    "src/platform/pulse/pulse_host.hpp": '#pragma once\n#include "platform/host.hpp"\n',
    "src/platform/pulse/pulse_host.cpp": '#include <pulse/context.h>\n#include "platform/pulse/pulse_host.hpp"\n',
    "src/audio/capture.hpp": '#pragma once\n#include "platform/host.hpp"\n',
    "src/audio/capture.cpp": '#include "audio/capture.hpp"\n',
    "src/app/compose.cpp": '#include "audio/capture.hpp"\n#include "platform/pulse/pulse_host.hpp"\n',
    "src/platform/posix/thread.cpp": '#include <pthread.h>\n#include "platform/host.hpp"\n',
}

# (name, files changed from the clean tree, what the failure must say; None: passes)
CASES = [
    ("clean", {}, None),
    ("system header outside its backend",
     {"src/audio/capture.cpp": '#include "audio/capture.hpp"\n#include <pulse/sample.h>\n'},
     "src/audio/capture.cpp: reaches <pulse/sample.h> (libpulse), but quorvel_audio does not link PkgConfig::PULSE"),
    ("system header reached through a backend's header",
     {"src/platform/pulse/pulse_host.hpp": '#pragma once\n#include <pulse/sample.h>\n'},
     'src/app/compose.cpp: reaches <pulse/sample.h> (libpulse) through "platform/pulse/pulse_host.hpp", '
     "but quorvel_app does not link"),
    ("a layer's header reached only through another's links",
     {"src/app/compose.cpp": '#include "platform/host.hpp"\n'},
     'src/app/compose.cpp: includes "platform/host.hpp" of quorvel_platform, which the link list of '
     "quorvel_app does not name"),
    ("a front end's entry beside its library's sources",
     {"src/app/main.cpp": "#include <openssl/ssl.h>\n"},
     "src/app/main.cpp: reaches <openssl/ssl.h> (OpenSSL), but quorvel_app does not link"),
    ("GTK in a file the operating system's arm adds to a library",
     {"src/platform/posix/thread.cpp": "#include <gtk/gtk.h>\n"},
     "src/platform/posix/thread.cpp: reaches <gtk/gtk.h> (GTK and WebKitGTK), but quorvel_platform does not link"),
    ("GLib in the capture domain",
     {"src/audio/capture.hpp": "#pragma once\n#include <glib.h>\n"}, "src/audio/capture.hpp: reaches <glib.h> (GLib)"),
]


def run(checker, root):
    done = subprocess.run([sys.executable, checker, str(root)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr


def main():
    checker, checkout = sys.argv[1], sys.argv[2]
    failures = []
    for name, changes, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "src").mkdir()
            (root / "src/CMakeLists.txt").write_text(CMAKE)
            for path, text in {**CLEAN, **changes}.items():
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text)
            code, errors = run(checker, root)
            if expected is None and (code != 0 or errors):
                failures.append(f"{name}: refused a clean tree: {errors}")
            elif expected is not None and (code == 0 or expected not in errors):
                failures.append(f"{name}: exit {code}, wanted a failure saying {expected!r}, got {errors!r}")
    code, errors = run(checker, checkout)
    if code != 0:
        failures.append(f"this checkout: {errors}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
