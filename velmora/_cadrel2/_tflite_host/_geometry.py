"""Stream geometry and timing: the fixed numbers the render core and the host
share. Every other module uses these names; kernels take the lengths they
need as arguments."""

SR = 16000  # PCM sample rate (Hz)
FPS = 20  # output frames per second
SPF = 800  # samples per output frame (SR / FPS)
SPC = 25600  # samples per steady chunk (STEADY_PX * SPF)
WIN_SAMPLES = 44000  # audio window cut for each chunk (2.75 s)
TEMPO_SAMPLES = 35200  # the window after the tempo stretch (WIN_SAMPLES / 1.25)
CHUNK0_LAT = 6  # latents stepped for the first chunk of a stream
STEADY_LAT = 8  # latents stepped for every later chunk
STEADY_PX = 32  # frames of every later chunk (4 per latent)
PRESENT_DELAY_FRAMES = 1  # extra copies of a stream's first frame

LC = 16  # channels of one latent
CTX = 16  # latents in the step signature's history
NA = 16  # token rows per latent step
CA = 384  # width of one token row
LH = 90  # latent plane height
LW = 52  # latent plane width
PLANE = 4680  # values in one latent plane (LH * LW)
FH = 720  # output frame height
FW = 416  # output frame width

SR_WSOLA_SEGMENT = 1312  # tempo stretch segment length
SR_WSOLA_OVERLAP = 192  # cross-fade length; the output hop is SEGMENT - OVERLAP
SR_WSOLA_SEARCH = 235  # candidate offsets around each nominal position

# Signatures the model files must offer together: encoder, audio tokens,
# latent step, decoders for blocks of 16 and 8 rows.
_SIGS = ("enc", "tok14", "step", "dec16", "dec8")
