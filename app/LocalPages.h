#pragma once
// Registers the password, settings, alarm, local recordings and snapshot pages
// with the window's page registry.
void registerLocalPages();
