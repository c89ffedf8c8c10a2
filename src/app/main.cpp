// The scribolant executable.

#include "app/startup.h"

int main(int argc, char** argv)
{
    return scribolant::app::run(argc, argv);
}
