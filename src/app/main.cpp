/*
 * Hands the whole program to run_app, which does not return.
 */
#include "app/run_app.hpp"

int main() { kelp::app::run_app(); }
