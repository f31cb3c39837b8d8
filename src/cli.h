// The tanvo command line.
#pragma once

namespace tanvo {

int run_cli(int argc, char** argv);

}
