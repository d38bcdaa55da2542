/*
 * Process entry point that passes the arguments to `nuv_cli::main` and returns its result.
 */
#include <nuv_cli/app.hpp>

int main(int argc, char** argv) {
  return nuv_cli::main(argc, argv);
}
