#pragma once

namespace quenvor {

class PortSelector;

/// Lets accessibility tools see the port selector as the combo box it is: a list of entries
/// they can read and pick from, and the field they can edit. Called once the selector is built.
void DescribeToAccessibility(PortSelector* selector);

} // namespace quenvor
