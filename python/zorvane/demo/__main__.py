from .stream import main

main()
