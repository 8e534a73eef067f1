from .stream import main

if __name__ == "__main__":
    main()
