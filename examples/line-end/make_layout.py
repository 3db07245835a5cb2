# Makes line-end.gds:   klayout -b -r make_layout.py   (in this directory)
# Cell TOP, database unit 1 nm, 193 nm immersion-era sizes at wafer scale:
#   layer 1/0  lines (chrome on a clear field): two 90 nm lines ending face to face across a
#              100 nm gap, a parallel line beside them at 270 nm pitch, and an elbow (ending 80 nm inside the window) whose
#              corner is cut at 45°
#   layer 2/0  contacts (clear holes in chrome): cell CONTACT (100 × 100 nm) as a 3 × 3 array
#              at 260 nm pitch and one isolated contact
import os

import pya

ly = pya.Layout()
ly.dbu = 0.001
top = ly.create_cell("TOP")
contact = ly.create_cell("CONTACT")
lines = ly.layer(1, 0)
holes = ly.layer(2, 0)
P = pya.Point

top.shapes(lines).insert(pya.Box(-600, -45, -50, 45))
top.shapes(lines).insert(pya.Box(50, -45, 600, 45))
top.shapes(lines).insert(pya.Box(-600, 225, 600, 315))
top.shapes(lines).insert(pya.Polygon([P(-600, -315), P(-150, -315), P(-60, -405), P(-60, -520),
                                      P(30, -520), P(30, -368), P(-113, -225), P(-600, -225)]))

contact.shapes(holes).insert(pya.Box(-50, -50, 50, 50))
top.insert(pya.CellInstArray(contact.cell_index(), pya.Trans(P(-260, -260)), P(260, 0), P(0, 260),
                             3, 3))
top.insert(pya.CellInstArray(contact.cell_index(), pya.Trans(P(450, -450))))

ly.write(os.path.join(os.path.dirname(os.path.abspath(__file__)), "line-end.gds"))
