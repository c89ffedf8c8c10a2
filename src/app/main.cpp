// The scribolant executable.

#include "app/startup.h"
#include "shell/serve.h"

#include <string_view>

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--serve")
        return scribolant::shell::serve_main();
    return scribolant::app::run(argc, argv);
}
