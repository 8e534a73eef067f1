"""Small loopback stand-ins for trying zorvane without a network."""
