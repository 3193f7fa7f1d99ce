#include "app/app_main.hpp"

int main(int argc, char** argv) { return vantorial::app::RunApplication(argc, argv); }
