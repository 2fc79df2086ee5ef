// quorvel: the desktop app. Everything happens in app::run.

#include "app/run.hpp"

int main() {
    quorvel::app::run();
    return 0;
}
